#!/usr/bin/env bash
# Cold starts on fresh profiles under Xvfb and a private D-Bus, with hyperfine:
# exec -> tray item registered (goal: median <= 250 ms) and exec -> first window painted (goal:
# median <= 1.1 times the peer's plus the 400 ms the program waits before its start window), each
# beside the peer's exec -> first window painted: a bare WebKitGTK program with six views that shows
# the first, WebKit set up as the program sets it up (bench/webviews/bare_webviews --show). The
# floor of the first window: the same bare program showing the program's own start window of a fresh
# profile (sign-in, its page loaded first and alone, as the program loads it) at once, with nothing
# of the program's set-up and its delay before it (bare_webviews --pages --first sign-in).
#   bench/startup/run.sh [runs]          (default 30: the time to the first window has more than one
#   mode, each with a share of the starts, which ten starts do not weigh)
# Uses build/bench-release for the program, the peer and the probe (STARTUP_TREE to change it) and the debug
# tree's velmor-e2e-env for the desktop.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-30}
if [[ "${1:-}" == "--inside" ]]; then
  tree=$2 runs=$3
  status=0
  median_of() {
    local json="$E2E_TMP/startup-$1.json"
    shift
    hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$json" "$*" >/dev/null
    python3 -c 'import json,sys; print(round(json.load(open(sys.argv[1]))["results"][0]["median"]*1000))' "$json"
  }
  # The median of the program's own processor time until the mark, over the same starts.
  cpu_median() {
    python3 -c 'import statistics,sys; print(round(statistics.median(float(l) for l in open(sys.argv[1]) if l.strip())))' "$1"
  }
  # The program shows its start window this long after it starts, on purpose.
  start_window_delay_ms=400
  peer=$(median_of peer "$tree/bench/startup/startup_probe" "$tree/bench/webviews/bare_webviews" --until window --show)
  floor=$(median_of floor "$tree/bench/startup/startup_probe" "$tree/bench/webviews/bare_webviews" --until window \
    --pages "$tree/src/config/ui-stage" --first sign-in)
  for what in tray window; do
    goal=$([[ $what == tray ]] && echo 250 || echo $(( peer * 11 / 10 + start_window_delay_ms )))
    export STARTUP_CPU_FILE="$E2E_TMP/cpu-$what.txt"
    median=$(median_of "$what" "$tree/bench/startup/startup_probe" "$tree/src/app/velmor" --until "$what")
    unset STARTUP_CPU_FILE
    if (( median <= goal )); then verdict=met; else verdict=MISSED; status=1; fi
    echo "exec -> $what: median ${median} ms over $runs cold starts ($(cpu_median "$E2E_TMP/cpu-$what.txt") ms of" \
      "the program's processor time); the bare WebKitGTK program's exec -> window ${peer} ms (goal <= ${goal} ms)" \
      "$verdict"
    if [[ $what == window ]]; then window=$median; fi
  done
  echo "floor of the first window: the bare WebKitGTK program showing the program's own sign-in page at once," \
    "median ${floor} ms over $runs cold starts; the program's first window is" \
    "$(awk -v a="$window" -v b="$floor" 'BEGIN { printf "%.2f", a / b }') x its floor"
  # Where the time before main goes: the shared objects the program loads, and the loader's own
  # count for one start (from the file of the process that spent the most there: the program).
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "shared objects at start: $(ldd "$tree/src/app/velmor" | wc -l)" \
    "($(readelf -d "$tree/src/app/velmor" | grep -c NEEDED) named by the program itself)"
  LD_DEBUG=statistics LD_DEBUG_OUTPUT="$E2E_TMP/loader" \
    "$tree/bench/startup/startup_probe" "$tree/src/app/velmor" --until tray >/dev/null || true
  cycles=$(sed -n 's/.*total startup time in dynamic loader: *\([0-9]*\) cycles.*/\1/p' "$E2E_TMP"/loader.* 2>/dev/null |
    sort -n | tail -1)
  mhz=$(awk -F: '/^cpu MHz/ { print $2; exit }' /proc/cpuinfo)
  if [[ -n "$cycles" && -n "$mhz" ]]; then
    echo "dynamic loader: $cycles cycles, about $(awk -v c="$cycles" -v m="$mhz" 'BEGIN { printf "%.0f", c / m / 1000 }') ms"
  fi
  exit $status
fi
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/install-deps)" >&2; exit 1; }
tree=${STARTUP_TREE:-$root/build/bench-release}
if [[ -z "${STARTUP_TREE:-}" ]]; then
  cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$tree" -j "${BENCH_JOBS:-2}" --target velmor startup_probe bare_webviews >/dev/null
fi
build=${VELMOR_BUILD:-$root/build/debug}
cmake --build "$build" -j "${BENCH_JOBS:-2}" --target velmor-e2e-env >/dev/null
exec "$build/tests/e2e/lib/velmor-e2e-env" --display --dbus -- "$0" --inside "$tree" "$runs"
