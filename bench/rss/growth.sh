#!/usr/bin/env bash
# How fast each of the program's processes grows through a long call: the program a user runs (the
# release build, signed in, its windows hidden) records on the memory bench's stage (bench/rss/run.sh:
# the scenario harness with PulseAudio, the devserver behind the program's built-in address, the
# stand-in meeting app, speech on both tracks), and growth.py samples the program, its web content
# process and its network process every 10 s. Goal: each grows by at most 1 MiB per 10 minutes.
#   bench/rss/growth.sh [minutes of recording]      (default 30)
# Uses build/bench-release (RSS_TREE to change it) and the debug tree for the stage.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
STAGE_SAMPLER="$root/bench/rss/growth.py" exec "$root/bench/rss/run.sh" "${1:-30}"
