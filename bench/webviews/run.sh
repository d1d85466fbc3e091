#!/usr/bin/env bash
# Memory of the six webviews. Starts the program under Xvfb and a private D-Bus with a temporary
# HOME (the scenario harness's velmor-e2e-env), waits until all six pages have answered the page
# probe, then prints the PSS (/proc/<pid>/smaps_rollup) of the program and of every process it
# started (web content, network, any launcher between), the number of web content processes and
# the total. Goal: below 250 MB in all.
#   bench/webviews/run.sh
# Uses the debug tree (build/debug, or VELMOR_BUILD): only its program runs the page probe.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VELMOR_BUILD:-$root/build/debug}
goal_mb=250

if [[ "${1:-}" != "--inside" ]]; then
  cmake --build "$build" -j 4 --target velmor velmor-e2e-env >/dev/null
  exec "$build/tests/e2e/lib/velmor-e2e-env" --display --dbus -- "$0" --inside "$build/src/app/velmor"
fi

program=$2
probe="$E2E_TMP/webviews-probe.js"
echo 'return "probe " + document.documentElement.lang;' >"$probe"
log="${XDG_STATE_HOME:-$HOME/.local/state}/com.velmor.desktop/logs/velmor.log"

VELMOR_TEST_PROBE="$probe" NO_AT_BRIDGE=1 GTK_A11Y=none "$program" --autostarted >/dev/null 2>&1 &
pid=$!
stop() { kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; }
trap stop EXIT

for _ in $(seq 1 900); do
  [[ -f "$log" ]] && (($(grep -c 'page probe ' "$log" || true) >= 6)) && break
  kill -0 "$pid" 2>/dev/null || { echo "the program ended before its pages loaded" >&2; exit 1; }
  sleep 0.1
done
(($(grep -c 'page probe ' "$log" || true) >= 6)) || { echo "the six pages did not load" >&2; exit 1; }
sleep 2 # let the pages settle after their first work

# The program and everything below it, at any depth.
descendants() {
  local parent=$1 child
  for child in $(awk -v p="$parent" '$4 == p { print $1 }' /proc/[0-9]*/stat 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}
pss_kb() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }

total=0
web=0
printf '%-8s %-28s %10s\n' pid process "PSS (MB)"
for p in "$pid" $(descendants "$pid"); do
  name=$(basename "$(readlink "/proc/$p/exe" 2>/dev/null || echo "?")")
  kb=$(pss_kb "$p")
  total=$((total + kb))
  [[ "$name" == WebKitWebProcess ]] && web=$((web + 1))
  printf '%-8s %-28s %10s\n' "$p" "$name" "$(awk -v k="$kb" 'BEGIN { printf "%.1f", k / 1024 }')"
done
printf 'web content processes: %d\n' "$web"
printf 'total PSS: %s MB (goal: below %d MB) %s\n' "$(awk -v k="$total" 'BEGIN { printf "%.1f", k / 1024 }')" "$goal_mb" \
  "$( ((total < goal_mb * 1024)) && echo met || echo MISSED)"
