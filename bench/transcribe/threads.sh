#!/usr/bin/env bash
# What a whisper.cpp pass costs on a busy computer: one thread, half the processors and the
# program's pick, on the machine as it is and under a fixed load the bench starts and stops by pid.
#   bench/transcribe/threads.sh [seconds of speech] [runs] [spinning processes]
#                                                  (defaults 30, 3, one per usable processor)
# Uses build/bench-release (WHISPER_TREE may name another built tree). Goal under the load: the
# program's pass at most 1.2 times one thread's CPU and no slower than one thread; exits non-zero
# on a miss.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=whisper_common.sh
source "$(dirname "$0")/whisper_common.sh"
seconds=${1:-30}
runs=${2:-3}
load=${3:-}
build_targets threads_bench velmor_whisper_cpp velmor_test_whisper_model
speak "$seconds"
"$tree/bench/transcribe/threads_bench" --audio "$tmp/speech.f32" --model "$tree/tests/fixtures/whisper-test-model.bin" \
  --runs "$runs" ${load:+--load "$load"}
