#!/usr/bin/env bash
# Before and after on one machine: the program as it was at an earlier commit and as it is in a
# given tree, measured by the same benches taking turns (before, after, before, after ...), so that
# whatever else the machine does meets both sides alike. Prints one table: each figure's median on
# either side, its goal, each side's verdict and the load average at the start of every run.
#   bench/compare.sh [--after DIR] [--before REV] [--rounds N] [--only "BENCH ..."] [--short]
#                    [--work DIR] [--no-build]
#   --after DIR    the tree under test, built in DIR/build/bench-release and DIR/build/debug (default:
#                  the tree holding this script)
#   --before REV   the earlier program (default 9017941), checked out as a git worktree in
#                  WORK/before-src and built there in Release
#   --rounds N     turns of each side (default 2)
#   --only LIST    of queue detect pieces upload startup webviews wakeups (default all, in that order)
#   --short        a trial of the script itself: 1 min of recording, 3 starts, 1 min of audio for the
#                  pieces bench, 2 upload rounds of 20 pieces; its figures are noisy
#   --work DIR     the before tree, the logs and the stand-in tree (default AFTER/build/compare)
#   --no-build     use the trees as they are built
# The durations are those of `make bench`, set by the same variables: WAKEUPS_MINUTES (1),
# WEBVIEWS_MINUTES (1), STARTUP_RUNS (30), PIECES_MINUTES (10), UPLOAD_ROUNDS (5), and UPLOAD_PIECES
# (40). BENCH_JOBS sets the build jobs (default 4).
#
# One yardstick for both sides: every bench script, bench program and peer (bare_webviews,
# startup_probe, upload_curl_peer, the devserver, the scenario harness in the after tree's debug
# build, the piece writer the wake-up bench measures beside the program) comes from the after tree;
# only the program under test differs. For the whole-program rows (wake-ups, memory, start-up) the
# before side runs the before tree's velmor through a stand-in tree (WORK/before-tree) of links: its
# velmor and CMakeCache.txt (the built-in server address), every other file the after tree's. The
# rows that measure the program's own code inside a bench (queue_bench's journal open, detect_bench,
# pieces_bench, upload_bench) need that code compiled into the same bench: the after tree's bench/
# folder is copied into the before worktree and built against its src/. Where a bench does not
# compile there, as an interface it calls changed, the before side runs the before tree's own bench
# instead (built in WORK/before-own) and its figures are marked "[old bench]"; the build's errors are
# in WORK/logs. The figures the old bench does not print show as missing.
#
# The table is compare.py's, from the logs in WORK/logs (one a run; they stay for reading). Each
# bench's own verdicts and exit codes are not this script's: it exits non-zero when it cannot build
# or a figure is missing from the table.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
after=$(cd "$here/.." && pwd)
before_rev=9017941
rounds=2
only="queue detect pieces upload startup webviews wakeups"
work=
build=1
short=
while (($#)); do
  case $1 in
  --after) after=$(cd "$2" && pwd) && shift ;;
  --before) before_rev=$2 && shift ;;
  --rounds) rounds=$2 && shift ;;
  --only) only=$2 && shift ;;
  --work) work=$(realpath -m "$2") && shift ;;
  --short) short=1 ;;
  --no-build) build= ;;
  *)
    awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0" >&2
    exit 2
    ;;
  esac
  shift
done
die() {
  echo "compare: $*" >&2
  exit 1
}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "--rounds takes a positive number"
for bench in $only; do
  [[ " queue detect pieces upload startup webviews wakeups " == *" $bench "* ]] || die "no bench named $bench"
done
work=${work:-$after/build/compare}
jobs=${BENCH_JOBS:-4}
if [[ -n $short ]]; then
  : "${WAKEUPS_MINUTES:=1}" "${WEBVIEWS_MINUTES:=1}" "${STARTUP_RUNS:=3}" "${PIECES_MINUTES:=1}"
  : "${UPLOAD_ROUNDS:=2}" "${UPLOAD_PIECES:=20}"
fi
export UPLOAD_ROUNDS=${UPLOAD_ROUNDS:-5}
wakeups_minutes=${WAKEUPS_MINUTES:-1} webviews_minutes=${WEBVIEWS_MINUTES:-1} startup_runs=${STARTUP_RUNS:-30}
pieces_minutes=${PIECES_MINUTES:-10} upload_pieces=${UPLOAD_PIECES:-40}

after_release=$after/build/bench-release
after_debug=$after/build/debug
src=$work/before-src
before_release=$src/build/bench-release
own=$work/before-own
stand_in=$work/before-tree
logs=$work/logs
mkdir -p "$logs"

# The bench programs whose figures come from the program's own code, compiled into them.
library_benches=(queue_bench detect_bench pieces_bench upload_bench)
declare -A bench_target=([queue]=queue_bench [detect]=detect_bench [pieces]=pieces_bench [upload]=upload_bench)

# A tree's build, ccache sharing hits across folders as `make` does.
build_in() {
  local tree=$1 dir=$2
  shift 2
  CCACHE_BASEDIR=$tree CCACHE_NOHASHDIR=1 cmake --build "$dir" -j "$jobs" --target "$@"
}
configure_release() {
  CCACHE_BASEDIR=$1 CCACHE_NOHASHDIR=1 cmake -S "$1" -B "$1/build/bench-release" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
}
# The front end is embedded in the program, from ui/node_modules; the same lock file takes the same
# modules.
front_end_modules() {
  local tree=$1
  [[ -d $tree/ui/node_modules ]] && return 0
  if [[ $tree != "$after" ]] && cmp -s "$tree/ui/package-lock.json" "$after/ui/package-lock.json" &&
    [[ -d $after/ui/node_modules ]]; then
    ln -s "$after/ui/node_modules" "$tree/ui/node_modules"
  else
    (cd "$tree/ui" && npm ci --no-audit --no-fund >/dev/null)
  fi
}
# A worktree of the repository at the before commit, made once.
worktree_at() {
  local dir=$1 commit
  commit=$(git -C "$after" rev-parse --verify "$before_rev^{commit}") || die "no commit $before_rev"
  if [[ ! -e $dir/.git ]]; then
    git -C "$after" worktree add --detach "$dir" "$commit" >/dev/null 2>&1 || die "no worktree in $dir"
  fi
  [[ $(git -C "$dir" rev-parse HEAD) == "$commit" ]] || die "$dir is not at $before_rev"
}

if [[ -n $build ]]; then
  echo "building the after tree ($after)"
  front_end_modules "$after" || die "the after tree's front-end modules could not be installed"
  configure_release "$after" || die "the after tree does not configure"
  build_in "$after" "$after_release" velmor velmor-devserver bare_webviews startup_probe upload_curl_peer writer_peer \
    "${library_benches[@]}" >"$logs/build-after.log" 2>&1 || die "the after tree does not build: $logs/build-after.log"
  if [[ ! -f $after_debug/CMakeCache.txt ]]; then
    (cd "$after" && cmake --preset debug >/dev/null) || die "the after tree's debug build does not configure"
  fi
  build_in "$after" "$after_debug" velmor-e2e-env velmor-devserver velmor-dev-sign-in e2e_fixture_zoom \
    >"$logs/build-after-debug.log" 2>&1 || die "the harness does not build: $logs/build-after-debug.log"

  echo "building the before tree ($before_rev in $src) with the after tree's benches"
  worktree_at "$src"
  # The after tree's bench folder in place of the worktree's own, so both sides run one bench.
  rm -rf "$src/bench" && cp -a "$after/bench" "$src/bench"
  front_end_modules "$src" || die "the before tree's front-end modules could not be installed"
  configure_release "$src" || die "the before tree does not configure with the after tree's benches"
  build_in "$src" "$before_release" velmor velmor-devserver >"$logs/build-before.log" 2>&1 ||
    die "the before program does not build: $logs/build-before.log"
  rm -f "$work"/old-*
  for target in "${library_benches[@]}"; do
    if ! build_in "$src" "$before_release" "$target" >"$logs/build-before-$target.log" 2>&1; then
      echo "  $target does not compile against the before tree's code ($logs/build-before-$target.log);" \
        "its before figures come from the before tree's own $target"
      worktree_at "$own"
      front_end_modules "$own"
      configure_release "$own" || die "the before tree does not configure"
      build_in "$own" "$own/build/bench-release" "$target" >"$logs/build-before-own-$target.log" 2>&1 ||
        die "the before tree's own $target does not build: $logs/build-before-own-$target.log"
      touch "$work/old-$target"
    fi
  done
fi

# The stand-in tree: the before program among the after tree's files.
rm -rf "$stand_in"
for file in bench/webviews/bare_webviews bench/startup/startup_probe bench/pieces/pieces_bench \
  bench/upload/upload_curl_peer bench/wakeups/writer_peer tools/devserver/velmor-devserver; do
  [[ -x $after_release/$file ]] || die "$after_release/$file is not built"
  mkdir -p "$stand_in/$(dirname "$file")"
  ln -s "$after_release/$file" "$stand_in/$file"
done
[[ -x $before_release/src/app/velmor ]] || die "$before_release/src/app/velmor is not built"
mkdir -p "$stand_in/src/app"
ln -s "$before_release/src/app/velmor" "$stand_in/src/app/velmor"
ln -s "$before_release/CMakeCache.txt" "$stand_in/CMakeCache.txt"
# The memory bench's floor peer shows the after tree's staged pages on both sides.
mkdir -p "$stand_in/src/config"
ln -s "$after_release/src/config/ui-stage" "$stand_in/src/config/ui-stage"

# The bench program of a side: the before tree's build of the after tree's source, or its own.
bench_binary() {
  local bench=$1 side=$2 target=${bench_target[$1]}
  if [[ $side == after ]]; then
    echo "$after_release/bench/$bench/$target"
  elif [[ -e $work/old-$target ]]; then
    echo "$own/build/bench-release/bench/$bench/$target"
  else
    echo "$before_release/bench/$bench/$target"
  fi
}
tree_of() { [[ $1 == after ]] && echo "$after_release" || echo "$stand_in"; }

run_one() {
  local bench=$1 side=$2 round=$3 log="$logs/r$3-$1-$2.log" tree bin start status
  tree=$(tree_of "$side")
  {
    echo "# bench: $bench"
    echo "# side: $side"
    [[ -n ${bench_target[$bench]:-} && -e $work/old-${bench_target[$bench]:-none} && $side == before ]] &&
      echo "# old-bench: yes" && echo "# why: ${bench_target[$bench]} of the after tree does not compile against $before_rev"
    echo "# load-start: $(cut -d' ' -f1-3 /proc/loadavg)"
  } >"$log"
  start=$SECONDS
  case $bench in
  queue)
    bin=$(bench_binary queue "$side")
    "$bin" --benchmark_filter=BM_HistoryOpen >>"$log" 2>&1
    ;;
  detect)
    DETECT_BENCH=$(bench_binary detect "$side") VELMOR_BUILD=$after_debug "$after/bench/detect/run.sh" >>"$log" 2>&1
    ;;
  pieces)
    PIECES_BENCH=$(bench_binary pieces "$side") "$after/bench/pieces/run.sh" "$pieces_minutes" >>"$log" 2>&1
    ;;
  upload)
    # The device client of the side, the after tree's libcurl peer and devserver.
    bin=$(bench_binary upload "$side")
    "$bin" "$after_release/tools/devserver/velmor-devserver" "$after_release/bench/upload/upload_curl_peer" \
      "$upload_pieces" 1900000 "$UPLOAD_ROUNDS" >>"$log" 2>&1
    ;;
  startup)
    STARTUP_TREE=$tree VELMOR_BUILD=$after_debug "$after/bench/startup/run.sh" "$startup_runs" >>"$log" 2>&1
    ;;
  webviews)
    RSS_TREE=$tree VELMOR_BUILD=$after_debug "$after/bench/webviews/run.sh" "$webviews_minutes" >>"$log" 2>&1
    ;;
  wakeups)
    # The writer beside the program is the after tree's on both sides: the yardstick, not the program.
    RSS_TREE=$tree WRITER_PEER=$after_release/bench/wakeups/writer_peer VELMOR_BUILD=$after_debug \
      "$after/bench/wakeups/run.sh" "$wakeups_minutes" >>"$log" 2>&1
    ;;
  esac
  status=$?
  {
    echo "# exit: $status"
    echo "# seconds: $((SECONDS - start))"
    echo "# load-end: $(cut -d' ' -f1-3 /proc/loadavg)"
  } >>"$log"
  printf '  round %d %-8s %-6s %4d s, load %s at its start, exit %d\n' "$round" "$bench" "$side" \
    $((SECONDS - start)) "$(sed -n 's/^# load-start: //p' "$log")" "$status"
}

rm -f "$logs"/r*-*.log
echo "before: $before_rev ($(git -C "$after" log -1 --format='%h %cs' "$before_rev"))," \
  "after: $after ($(git -C "$after" log -1 --format='%h %cs')$([[ -n $(git -C "$after" status --porcelain \
    --untracked-files=no) ]] && echo ", with changes"))"
echo "rounds: $rounds; logs in $logs"
began=$SECONDS
for ((round = 1; round <= rounds; round++)); do
  for bench in $only; do
    for side in before after; do
      run_one "$bench" "$side" "$round"
    done
  done
done
echo "ran for $(((SECONDS - began) / 60)) min $(((SECONDS - began) % 60)) s"
echo
exec python3 "$here/compare.py" "$logs"
