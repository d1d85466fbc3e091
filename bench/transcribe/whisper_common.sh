# shellcheck shell=bash
# What the whisper.cpp benches (whisper.sh, threads.sh) share, sourced by both: the built tree and
# the spoken track they measure on. Sets `root` and `tree` (build/bench-release, or WHISPER_TREE).
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tree=${WHISPER_TREE:-$root/build/bench-release}

# Configures and builds the named targets, unless WHISPER_TREE names a tree that is built already.
build_targets() {
  if [[ -z "${WHISPER_TREE:-}" ]]; then
    cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$tree" -j "${BENCH_JOBS:-2}" --target "$@" >/dev/null
  fi
}

# Two of a meeting's sentences, spoken, repeated to $1 seconds and raised to the recording's 48 kHz,
# in $tmp/speech.f32; `tmp` is a folder of its own, removed when the script ends.
speak() {
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  espeak-ng -v en-us -s 150 -w "$tmp/voice.wav" \
    "Good morning everyone. Let us go through the quarterly numbers before the break. \
     The sales in the north region grew by twelve percent, and the costs stayed flat."
  sox "$tmp/voice.wav" -r 48000 -c 1 -t f32 "$tmp/speech.f32" pad 0 0.5 repeat 100 trim 0 "$1"
}
