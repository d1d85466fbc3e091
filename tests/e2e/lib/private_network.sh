#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up, when this user may make
# one (root, or unprivileged user namespaces); otherwise as it is.
if unshare --net true 2>/dev/null && command -v ip >/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
fi
exec "$@"
