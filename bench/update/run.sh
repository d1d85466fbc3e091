#!/usr/bin/env bash
# The program's own (anonymous) memory while it downloads and verifies a large update package.
#   bench/update/run.sh [MiB]          (default 300)
# Needs Debian's minisign to sign the package. Uses the debug tree unless UPDATE_TREE names another.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tree=${UPDATE_TREE:-$root/build/debug}
exec "$tree/bench/update/update_bench" "${1:-300}"
