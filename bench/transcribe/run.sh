#!/usr/bin/env bash
# The helper-engine road against pocketsphinx_continuous on one espeak-ng track, in one run.
#   bench/transcribe/run.sh [seconds of speech] [runs]      (defaults 60 and 3)
# Uses build/bench-release (TRANSCRIBE_BENCH may point at a built binary). Goal: the road's CPU
# time at most 1.05 times the peer's at the same search settings; exits non-zero on a miss.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
runs=${2:-3}
command -v pocketsphinx_continuous >/dev/null ||
  { echo "pocketsphinx_continuous is missing (Debian package pocketsphinx)" >&2; exit 1; }
bin=${TRANSCRIBE_BENCH:-}
if [[ -z "$bin" ]]; then
  cmake -S "$root" -B "$root/build/bench-release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build/bench-release" -j "${BENCH_JOBS:-2}" --target transcribe_bench >/dev/null
  bin="$root/build/bench-release/bench/transcribe/transcribe_bench"
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A meeting's sentences, spoken, repeated to length and raised to the recording's 48 kHz.
espeak-ng -v en-us -s 150 -w "$tmp/voice.wav" \
  "Good morning everyone. Let us go through the quarterly numbers before the break. \
   The sales in the north region grew by twelve percent, and the costs stayed flat. \
   Next week we will meet the new team and plan the release for the spring."
sox "$tmp/voice.wav" -r 48000 -c 1 -t f32 "$tmp/speech.f32" pad 0 0.5 repeat 40 trim 0 "$seconds"
"$bin" --audio "$tmp/speech.f32" --runs "$runs"
