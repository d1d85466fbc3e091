#!/usr/bin/env bash
# Runs the piece-writer benchmark (the writer alone and the whole capture road, fed 44.1 kHz stereo)
# on one core beside opusenc and libopus on the same speech, at the writer's own encoder settings;
# exits non-zero when a goal is missed.
#   bench/pieces/run.sh [minutes]        (default 60)
# Builds an optimised tree in build/bench-release (BENCH_JOBS jobs, default 2) unless PIECES_BENCH
# points at a built binary.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
minutes=${1:-60}
bin=${PIECES_BENCH:-}
if [[ -z "$bin" ]]; then
  cmake -S "$root" -B "$root/build/bench-release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build/bench-release" -j "${BENCH_JOBS:-2}" --target pieces_bench >/dev/null
  bin="$root/build/bench-release/bench/pieces/pieces_bench"
fi
command -v opusenc >/dev/null || { echo "opusenc is missing (Debian package opus-tools)" >&2; exit 1; }
# One core for both, so neither borrows another core's time; opusenc inherits the mask.
exec taskset -c 0 "$bin" --minutes "$minutes"
