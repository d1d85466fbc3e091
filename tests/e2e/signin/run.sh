#!/bin/bash
# Scenario: sign in through the browser flow against the devserver, with the refresh credential
# in a real Secret Service, then resume that sign-in in a second process, which also sends a pause
# of automatic recording without end and its resume through the settings sync; a credential with
# NUL bytes is written and read back whole; an entry kept under a lost install id is found and removed.
# The scenario harness (velmor-e2e-env) starts a private D-Bus session, gnome-keyring-daemon with
# only its secrets component, unlocked, and the devserver on a free port, with HOME and every XDG
# folder in one temp folder; it stops each service by its pid and removes the folder.
# usage: run.sh <velmor-e2e-env> <signin_e2e>
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  exec "$1" --keyring --devserver -- "$0" --inside "$2"
fi
signin_e2e=$2

install_id=$(cat /proc/sys/kernel/random/uuid)
"$signin_e2e" binary "$VELMOR_E2E_DEVSERVER" "$install_id"
# The keyring search leaks inside libsecret (lsan.supp says where); the sanitizer build needs the
# full stack of each allocation to tell that leak from one of ours.
ASAN_OPTIONS="${ASAN_OPTIONS:-}:fast_unwind_on_malloc=0" \
  LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")/../../.." && pwd)/lsan.supp" \
  "$signin_e2e" lost-id "$VELMOR_E2E_DEVSERVER" "$(cat /proc/sys/kernel/random/uuid)"
"$signin_e2e" sign-in "$VELMOR_E2E_DEVSERVER" "$install_id"
"$signin_e2e" resume "$VELMOR_E2E_DEVSERVER" "$install_id"
echo "e2e_signin passed"
