#!/usr/bin/env bash
# The whisper.cpp road against whisper-cli on one espeak-ng track, the build's generated model and
# the same threads, in one run.
#   bench/transcribe/whisper.sh [seconds of speech] [runs] [threads]     (defaults 60, 3, the program's)
# Uses build/bench-release (WHISPER_TREE may name another built tree). Goal: the road's CPU time at
# most 1.05 times the tool's; exits non-zero on a miss.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=whisper_common.sh
source "$(dirname "$0")/whisper_common.sh"
seconds=${1:-60}
runs=${2:-3}
threads=${3:-}
build_targets whisper_bench velmor_test_whisper_model
prefix=$(sed -n 's/^VELMOR_WHISPER_CPP_PREFIX:PATH=//p' "$tree/CMakeCache.txt")
speak "$seconds"
"$tree/bench/transcribe/whisper_bench" --audio "$tmp/speech.f32" --model "$tree/tests/fixtures/whisper-test-model.bin" \
  --cli "$prefix/bin/whisper-cli" --runs "$runs" ${threads:+--threads "$threads"}
