#!/usr/bin/env bash
# What a whisper.cpp pass costs on a busy computer: one thread, half the processors and the
# program's pick, on the machine as it is and under a fixed load the bench starts and stops by pid.
#   bench/transcribe/threads.sh [seconds of speech] [runs] [spinning processes]
#                                                  (defaults 30, 3, one per usable processor)
# Uses build/bench-release (WHISPER_TREE may name another built tree). Goal under the load: the
# program's pass at most 1.2 times one thread's CPU and no slower than one thread; exits non-zero
# on a miss.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-30}
runs=${2:-3}
load=${3:-}
tree=${WHISPER_TREE:-$root/build/bench-release}
if [[ -z "${WHISPER_TREE:-}" ]]; then
  cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$tree" -j "${BENCH_JOBS:-2}" --target threads_bench velmor_whisper_cpp velmor_test_whisper_model >/dev/null
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
espeak-ng -v en-us -s 150 -w "$tmp/voice.wav" \
  "Good morning everyone. Let us go through the quarterly numbers before the break. \
   The sales in the north region grew by twelve percent, and the costs stayed flat."
sox "$tmp/voice.wav" -r 48000 -c 1 -t f32 "$tmp/speech.f32" pad 0 0.5 repeat 100 trim 0 "$seconds"
"$tree/bench/transcribe/threads_bench" --audio "$tmp/speech.f32" --model "$tree/tests/fixtures/whisper-test-model.bin" \
  --runs "$runs" ${load:+--load "$load"}
