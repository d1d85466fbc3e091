#!/usr/bin/env bash
# The program's memory while it records a call, all its windows hidden.
#   bench/rss/run.sh [minutes]          (default 10)
#   RSS_SERIES=file.csv bench/rss/run.sh  also writes each second's sample there
# The release program runs as a user gets it, talking to its built-in https address. So that the
# address reaches the devserver, the run has a network and a mount namespace of its own (root, or
# unprivileged user namespaces): only loopback, /etc/hosts naming the address's host 127.0.0.1, and
# a CA bundle that also trusts a certificate made for this run; the devserver serves https on port
# 443 with it. Inside the scenario harness (Xvfb, openbox, D-Bus, gnome-keyring, PulseAudio) the
# development account is signed in, the first run marked done, and `velmor --autostarted` started;
# once it has read its settings the stand-in meeting app "zoom" holds a call for the whole run while
# speech plays into both tracks. memory.py samples the program each second, prints the figures
# beside their goals and decides the exit code. Before it, on the same stage and alone, the peer (a
# bare WebKitGTK program with six hidden views, bench/webviews) is sampled for 15 s; its figures stand
# beside the program's; then the same peer showing the program's own six pages (bare_webviews
# --pages), whose figures are the floor lines. Everything started is stopped by its pid.
# Uses build/bench-release for the program (RSS_TREE to change it) and the debug tree for the
# harness, the devserver, the sign-in tool and the meeting app.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here="$root/bench/rss"

case "${1:-}" in
--namespace)
  # In the private namespaces: loopback up, the built-in host on it, the run's CA trusted.
  shift
  tree=$1 build=$2 minutes=$3 host=$4 work=$5 series=$6
  ip link set lo up
  echo "127.0.0.1 localhost $host" >"$work/hosts"
  mount --bind "$work/hosts" /etc/hosts
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "/CN=$host" \
    -addext "subjectAltName=DNS:$host,IP:127.0.0.1" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
  cat /etc/ssl/certs/ca-certificates.crt "$work/cert.pem" >"$work/ca-bundle.crt"
  mount --bind "$work/ca-bundle.crt" /etc/ssl/certs/ca-certificates.crt
  exec "$build/tests/e2e/lib/velmor-e2e-env" --window-manager --keyring --pulse -- \
    "$0" --inside "$tree" "$build" "$minutes" "$host" "$work" "$series"
  ;;
--inside)
  shift
  tree=$1 build=$2 minutes=$3 host=$4 work=$5 series=${6:-}
  pids=()
  stop_all() {
    local pid
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
      pid=${pids[i]}
      kill -TERM "$pid" 2>/dev/null || continue
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    done
  }
  trap stop_all EXIT
  # The peer first, alone on the same stage, so that neither shares the other's library pages: a
  # bare WebKitGTK program with six hidden views.
  NO_AT_BRIDGE=1 GTK_A11Y=none "$tree/bench/webviews/bare_webviews" >"$E2E_TMP/peer.out" 2>&1 &
  pids+=($!)
  python3 "$here/memory.py" --peer "${pids[0]}" 15 "$E2E_TMP/peer.json" ||
    { echo "the bare WebKitGTK program could not be measured" >&2; exit 1; }
  stop_all
  pids=()
  export MEMORY_PEER="$E2E_TMP/peer.json"
  # Then, alone too, the same bare program with the program's own six pages (its staged front end,
  # its bridge script, a fixed snapshot of a recording): what the pages themselves cost, for
  # memory.py's floor lines (another bench's sampler has none).
  if [[ -z "${STAGE_SAMPLER:-}" ]]; then
    NO_AT_BRIDGE=1 GTK_A11Y=none "$tree/bench/webviews/bare_webviews" --pages "$tree/src/config/ui-stage" \
      >"$E2E_TMP/pages-peer.out" 2>&1 &
    pids+=($!)
    python3 "$here/memory.py" --peer "${pids[0]}" 15 "$E2E_TMP/pages-peer.json" pages ||
      { echo "the bare WebKitGTK program with the program's pages could not be measured" >&2; exit 1; }
    stop_all
    pids=()
    export MEMORY_PAGES_PEER="$E2E_TMP/pages-peer.json"
  fi
  data="$E2E_TMP/devserver"
  mkdir -p "$data"
  "$build/tools/devserver/velmor-devserver" --data "$data" --port 443 --cert "$work/cert.pem" \
    --key "$work/key.pem" >"$E2E_TMP/devserver.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    curl -sf --cacert "$work/cert.pem" -o /dev/null "https://$host/api/health" && break
    sleep 0.1
  done
  SSL_CERT_FILE="$work/ca-bundle.crt" "$build/tools/devserver/velmor-dev-sign-in" --server "https://$host" >/dev/null
  app_data="$XDG_DATA_HOME/com.velmor.desktop"
  python3 - "$app_data/prefs.json" <<'PY'
import json, sys
path = sys.argv[1]
with open(path) as f:
    prefs = json.load(f)
prefs["firstRunDone"] = True
with open(path, "w") as f:
    json.dump(prefs, f, indent=2)
PY

  # The far end's speech and the user's, each as long as the run and a minute more.
  seconds=$((minutes * 60 + 60))
  espeak-ng -v en-us -w "$E2E_TMP/call-raw.wav" "Good morning everyone, let us go through the quarterly numbers before the break."
  espeak-ng -v en-us -w "$E2E_TMP/mic-raw.wav" "Thank you, I can hear you well, the numbers look fine to me."
  for which in call mic; do
    sox "$E2E_TMP/$which-raw.wav" -r 48000 -c 1 -b 16 "$E2E_TMP/$which.wav" pad 0 0.3 repeat 2000 trim 0 "$seconds"
  done

  NO_AT_BRIDGE=1 GTK_A11Y=none "$tree/src/app/velmor" --autostarted >"$E2E_TMP/velmor.out" 2>&1 &
  program=$!
  pids+=("$program")
  # Sampled from its start, so a peak during start-up shows apart from the recording's.
  mark="$E2E_TMP/recording"
  # Another bench on this stage brings its own sampler (STAGE_SAMPLER, with the same arguments).
  python3 "${STAGE_SAMPLER:-$here/memory.py}" "$program" $((minutes * 60)) "$mark" ${series:+"$series"} &
  sampler=$!
  pids+=("$sampler")
  # The mode stays manual until the server's settings are known.
  settings_read() {
    python3 - "$data/requests.jsonl" <<'PY'
import json, sys
try:
    lines = open(sys.argv[1]).read().splitlines()
except OSError:
    sys.exit(1)
for line in lines:
    try:
        r = json.loads(line)
    except ValueError:
        continue
    if r.get("method") == "GET" and str(r.get("path", "")).endswith("/settings") and r.get("status") == 200:
        sys.exit(0)
sys.exit(1)
PY
  }
  for _ in $(seq 1 150); do settings_read && break; sleep 0.2; done
  settings_read || { echo "the program never read its settings from the devserver" >&2; exit 1; }
  sleep 1
  "$build/tests/e2e/lib/fixtures/zoom/bin/zoom" --title "Zoom Meeting" --play "$E2E_TMP/call.wav" \
    --seconds "$seconds" >"$E2E_TMP/zoom.log" 2>&1 &
  pids+=($!)
  paplay --device=mic_feed "$E2E_TMP/mic.wav" &
  pids+=($!)
  journal="$app_data/queue.sqlite3"
  recording() {
    [[ -f "$journal" ]] && [[ -n $(sqlite3 -readonly "$journal" \
      "SELECT local_id FROM meetings WHERE state = 'recording'" 2>/dev/null) ]]
  }
  for _ in $(seq 1 300); do recording && break; sleep 0.1; done
  if ! recording; then
    echo "the program never started recording; its log:" >&2
    tail -n 30 "$XDG_STATE_HOME/com.velmor.desktop/logs/velmor.log" >&2 || true
    exit 1
  fi
  touch "$mark"
  echo "recording; sampling the program (pid $program) for $minutes min"
  status=0
  wait "$sampler" || status=$?
  recording || { echo "the recording ended before the run did" >&2; status=1; }
  pieces=$(sqlite3 -readonly "$journal" "SELECT count(*) FROM pieces" 2>/dev/null || echo "?")
  uploaded=$(find "$data/meetings" -path '*/pieces/*' -type f 2>/dev/null | wc -l)
  echo "pieces in the journal: $pieces; at the devserver: $uploaded"
  exit $status
  ;;
esac

minutes=${1:-10}
tree=${RSS_TREE:-$root/build/bench-release}
build=${VELMOR_BUILD:-$root/build/debug}
if [[ -z "${RSS_TREE:-}" ]]; then
  cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$tree" -j "${BENCH_JOBS:-2}" --target velmor bare_webviews >/dev/null
fi
cmake --build "$build" -j "${BENCH_JOBS:-2}" --target velmor-e2e-env velmor-devserver velmor-dev-sign-in \
  e2e_fixture_zoom >/dev/null
address=$(sed -n 's/^VELMOR_SERVER_ADDRESS:STRING=//p' "$tree/CMakeCache.txt")
host=$(sed -E 's#^https://([^/:]+).*#\1#' <<<"$address")
[[ "$address" == https://"$host"/ ]] ||
  { echo "the release program's address is not a plain https host: $address" >&2; exit 1; }
unshare --net true 2>/dev/null && unshare --mount true 2>/dev/null ||
  { echo "a private network and mount namespace is needed (root or user namespaces)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
series=${RSS_SERIES:+$(realpath -m "$RSS_SERIES")}
unshare --mount --net "$0" --namespace "$tree" "$build" "$minutes" "$host" "$work" "$series"
