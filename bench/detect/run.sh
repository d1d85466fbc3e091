#!/usr/bin/env bash
# The detection poll's cost on a prepared desktop (Xvfb, openbox, PulseAudio with its null sinks),
# then callgrind's count of single polls, figures that do not move with the machine's load.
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
  valgrind --tool=callgrind --callgrind-out-file="$out" --instr-atstart=no "$bin" --once >/dev/null 2>&1 || true
  # The bench dumps one count per poll it counts, named after the poll.
  shopt -s nullglob
  dumps=("$out".*)
  if (( ${#dumps[@]} )); then
    declare -A counted=()
    for dump in "${dumps[@]}"; do
      label=$(sed -n 's/^desc: Trigger: Client Request: //p' "$dump")
      count=$(awk '/^(summary|totals):/ {print $2; exit}' "$dump")
      [[ -n "$label" && -n "$count" ]] && counted[$label]=$count && echo "callgrind: $count instructions in the $label"
    done
    # Per process of the machine: the steady polls' difference over the processes' difference.
    steady=()
    for label in "${!counted[@]}"; do
      [[ $label =~ ^steady\ poll\ beside\ ([0-9]+)\ processes$ ]] && steady+=("${BASH_REMATCH[1]} ${counted[$label]}")
    done
    if (( ${#steady[@]} == 2 )); then
      sort -n <<<"$(printf '%s\n' "${steady[@]}")" | awk 'NR == 1 {n = $1; c = $2} NR == 2 && $1 > n {
        printf "callgrind: %.0f instructions per process of the machine in a steady poll\n", ($2 - c) / ($1 - n) }'
    fi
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
