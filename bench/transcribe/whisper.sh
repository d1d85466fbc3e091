#!/usr/bin/env bash
# The whisper.cpp road against whisper-cli on one espeak-ng track, the build's generated model and
# the same threads, in one run.
#   bench/transcribe/whisper.sh [seconds of speech] [runs] [threads]     (defaults 60, 3, the program's)
# Uses build/bench-release (WHISPER_TREE may name another built tree). Goal: the road's CPU time at
# most 1.05 times the tool's; exits non-zero on a miss.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
runs=${2:-3}
threads=${3:-}
tree=${WHISPER_TREE:-$root/build/bench-release}
if [[ -z "${WHISPER_TREE:-}" ]]; then
  cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$tree" -j "${BENCH_JOBS:-2}" --target whisper_bench velmor_test_whisper_model >/dev/null
fi
prefix=$(sed -n 's/^VELMOR_WHISPER_CPP_PREFIX:PATH=//p' "$tree/CMakeCache.txt")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
espeak-ng -v en-us -s 150 -w "$tmp/voice.wav" \
  "Good morning everyone. Let us go through the quarterly numbers before the break. \
   The sales in the north region grew by twelve percent, and the costs stayed flat."
sox "$tmp/voice.wav" -r 48000 -c 1 -t f32 "$tmp/speech.f32" pad 0 0.5 repeat 100 trim 0 "$seconds"
"$tree/bench/transcribe/whisper_bench" --audio "$tmp/speech.f32" --model "$tree/tests/fixtures/whisper-test-model.bin" \
  --cli "$prefix/bin/whisper-cli" --runs "$runs" ${threads:+--threads "$threads"}
