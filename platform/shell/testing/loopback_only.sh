#!/usr/bin/env bash
# Runs a command in a network of its own in which only `lo` exists and is up,
# so that everything it starts speaks only on loopback (127.0.0.1, ::1) and
# the programs it starts reach each other there. Needs root, as CI has; a
# command already in such a network runs as it is.
#
#   platform/shell/testing/loopback_only.sh COMMAND [ARGS...]
set -eu
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
if [ "$(ip -o link show | awk -F': ' '{ print $2 }')" = lo ]; then
  ip link set lo up
  exec "$@"
fi
exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
