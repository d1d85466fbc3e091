#!/usr/bin/env bash
# The upload road's throughput and CPU per MB beside libcurl in one process doing the same link, PUT
# and confirm requests for the same bytes against the same local devserver over HTTP.
#   bench/upload/run.sh [pieces] [bytes per piece]      (default 40 pieces of 1 900 000 bytes)
# UPLOAD_ROUNDS sets the rounds per side (default 5; the best round of each side counts). Uses the
# debug tree unless UPLOAD_TREE names another.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tree=${UPLOAD_TREE:-$root/build/debug}
exec "$tree/bench/upload/upload_bench" "$tree/tools/devserver/velmor-devserver" "$tree/bench/upload/upload_curl_peer" \
  "${1:-40}" "${2:-1900000}" "${UPLOAD_ROUNDS:-5}"
