#!/usr/bin/env bash
# The whole program's CPU time and wake-ups in every minute of a recorded call, beside the program's
# own piece writer alone on the recording's own audio.
#   bench/wakeups/run.sh [minutes of recording]      (default 1)
#   WAKEUPS_LOAD=N bench/wakeups/run.sh ...           the same with N busy loops beside it
# The program a user runs (the release build, signed in, its windows hidden) records a call on the
# memory bench's stage (bench/rss/run.sh: the scenario harness with PulseAudio, the devserver behind
# the program's built-in address, the stand-in meeting app, speech on both tracks), and cpu.py reads
# the CPU time of it and every process it started, and every thread's wake-ups (voluntary context
# switches; preemptions are printed apart), in each minute from the recording's start. The peer,
# writer_peer, runs the program's piece writer alone on the stage's own two speech files, at the
# rates the program's streams get, a fragment each 150 ms beside the recording (and at full speed,
# printed beside it). Goals, for the whole program with the processes it started (web
# content, network): at most 1.3 x the writer's CPU, at most 60 wake-ups a second in every minute,
# and the web content process below 0.2 s of CPU a minute. Uses build/bench-release (RSS_TREE to
# change it; WRITER_PEER for the peer) and the debug tree for the stage.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
minutes=${1:-1}
tree=${RSS_TREE:-$root/build/bench-release}
if [[ -z "${RSS_TREE:-}" ]]; then
  cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$tree" -j "${BENCH_JOBS:-2}" --target velmor writer_peer bare_webviews >/dev/null
fi
peer=${WRITER_PEER:-$tree/bench/wakeups/writer_peer}
[[ -x $peer ]] || { echo "no writer peer at $peer" >&2; exit 1; }
WRITER_PEER=$peer WAKEUPS_LOAD=${WAKEUPS_LOAD:-0} STAGE_SAMPLER="$root/bench/wakeups/cpu.py" \
  RSS_TREE="$tree" exec "$root/bench/rss/run.sh" "$minutes"
