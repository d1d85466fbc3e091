#!/bin/bash
# Scenario: sign in through the browser flow against the devserver, with the refresh credential
# in a real Secret Service, then resume that sign-in in a second process, which also sends a pause
# of automatic recording without end and its resume through the settings sync; a credential with
# NUL bytes is written and read back whole.
# Starts: a private D-Bus session (dbus-run-session), gnome-keyring-daemon with only its secrets
# component, unlocked with a password piped in, and the devserver on a free port. HOME and every
# XDG folder live in one temp folder. Each service is stopped by its pid, the folder removed.
# usage: run.sh <signin_e2e> <velmor-devserver>
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/state" "$tmp/cache" "$tmp/runtime" "$tmp/devserver"
  chmod 700 "$tmp/runtime"
  export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_STATE_HOME="$tmp/state"
  export XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/runtime" E2E_TMP="$tmp"
  unset GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
  dbus-run-session -- "$0" --inside "$@"
  exit $?
fi
shift
signin_e2e=$1
devserver=$2
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT

printf 'e2e-keyring-password' | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$E2E_TMP/keyring.out" 2>"$E2E_TMP/keyring.err" &
pids+=($!)

"$devserver" --data "$E2E_TMP/devserver" --port 0 >"$E2E_TMP/devserver.out" 2>"$E2E_TMP/devserver.err" &
pids+=($!)

address=""
for _ in $(seq 1 100); do
  address=$(sed -n 's/^velmor-devserver listening on //p' "$E2E_TMP/devserver.out")
  [ -n "$address" ] && break
  sleep 0.1
done
[ -n "$address" ] || { echo "the devserver did not start"; cat "$E2E_TMP/devserver.err"; exit 1; }

# The Secret Service answers once the daemon has claimed its bus name.
for _ in $(seq 1 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
       string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then break; fi
  sleep 0.1
done

install_id=$(cat /proc/sys/kernel/random/uuid)
"$signin_e2e" binary "$address" "$install_id"
"$signin_e2e" sign-in "$address" "$install_id"
"$signin_e2e" resume "$address" "$install_id"
echo "e2e_signin passed"
