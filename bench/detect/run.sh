#!/usr/bin/env bash
# The detection poll's cost on a prepared desktop (Xvfb, openbox, PulseAudio with its null sinks),
# then a callgrind count of one poll, a figure that does not move with the machine's load.
#   bench/detect/run.sh
# Uses build/bench-release (DETECT_BENCH may point at a built binary) and the debug tree's
# velmor-e2e-env for the desktop.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [[ "${1:-}" == "--inside" ]]; then
  bin=$2
  status=0
  taskset -c 0 "$bin" || status=$?
  out="$E2E_TMP/callgrind.out"
  valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no \
    --toggle-collect='velmor::detect::poll_once*' "$bin" --once >/dev/null 2>&1 || true
  if [[ -f "$out" ]]; then
    # Two polls are collected (the connecting first one and a steady one); the count is their sum.
    echo "callgrind: $(awk '/^summary:/ {print $2}' "$out") instructions in the first two polls"
  else
    echo "callgrind: no count (valgrind did not run)"
  fi
  exit $status
fi
bin=${DETECT_BENCH:-}
if [[ -z "$bin" ]]; then
  cmake -S "$root" -B "$root/build/bench-release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build/bench-release" -j "${BENCH_JOBS:-2}" --target detect_bench >/dev/null
  bin="$root/build/bench-release/bench/detect/detect_bench"
fi
build=${VELMOR_BUILD:-$root/build/debug}
cmake --build "$build" -j "${BENCH_JOBS:-2}" --target velmor-e2e-env >/dev/null
exec "$build/tests/e2e/lib/velmor-e2e-env" --window-manager --pulse -- "$0" --inside "$bin"
