#!/usr/bin/env bash
# The whole program's CPU time and wake-ups while it records a call, beside the piece writer alone on the
# same length of audio.
#   bench/wakeups/run.sh [minutes of recording]      (default 1)
# The program a user runs (the release build, signed in, its windows hidden) records a call on the
# memory bench's stage (bench/rss/run.sh: the scenario harness with PulseAudio, the devserver behind
# the program's built-in address, the stand-in meeting app, speech on both tracks), and cpu.py reads
# its CPU time and every thread's wake-ups (its voluntary context switches; preemptions are printed
# apart) over the recording. The peer, the piece-writer bench (bench/pieces) running the writer
# alone on both tracks, runs just before and just after that window. Goals, for the whole program
# with the processes it started (web content, network): at most 2.0 x the writer's CPU, at most 100
# wake-ups a second; and the web content process below 0.2 s of CPU a minute. Uses
# build/bench-release (RSS_TREE to change it; PIECES_BENCH for the bench binary) and the debug tree
# for the stage.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
minutes=${1:-1}
tree=${RSS_TREE:-$root/build/bench-release}
bin=${PIECES_BENCH:-$tree/bench/pieces/pieces_bench}
if [[ -z "${RSS_TREE:-}" ]]; then
  cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$tree" -j "${BENCH_JOBS:-2}" --target velmor pieces_bench bare_webviews >/dev/null
fi
# Its own goals are that bench's to judge; cpu.py reads only its writer figure, from at least three
# minutes of audio so that one short run's luck does not set the peer.
WRITER_BENCH=$bin WRITER_MINUTES=$((minutes > 3 ? minutes : 3)) STAGE_SAMPLER="$root/bench/wakeups/cpu.py" \
  RSS_TREE="$tree" exec "$root/bench/rss/run.sh" "$minutes"
