#!/usr/bin/env bash
# Memory of the six webviews in the program a user runs: the release build, signed in, recording a
# call, on the memory bench's stage (bench/rss/run.sh: the scenario harness, the devserver behind the
# program's built-in address, the stand-in meeting app, speech on both tracks). Prints the PSS
# (/proc/<pid>/smaps_rollup) of the program and of every process it started (web content, network,
# any launcher between), the number of web content processes and the total's peak while recording,
# beside the same of the peer, a bare WebKitGTK program with six hidden views (bare_webviews, run
# first on the same stage, WebKit set up as the program sets it up). Goals: the program with every
# process it started at most 1.15 times the peer with its processes, and the program's own unique
# memory at most the peer's + the two audio hand-over rings + 4 MiB, printed taken apart (executable,
# heap, rings, stacks, other anonymous memory, libraries) beside the peer's; a run that finds no web
# content process fails, as its figure would not hold the webviews. Each process's growth is shown
# (judged in a run of four minutes or more). Lines not judged follow: the same peer showing the
# program's own six pages (bare_webviews --pages, sampled after the blank one) against the blank
# peer, the least the PSS ratio can be, since the program must load its pages; and the dirty pages
# of the libraries only the program loads.
#   bench/webviews/run.sh [minutes of recording]      (default 1)
# Uses build/bench-release for the program (RSS_TREE to change it) and the debug tree for the stage.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
MEMORY_JUDGE=webviews exec "$root/bench/rss/run.sh" "${1:-1}"
