#!/usr/bin/env bash
# What a command leaves running in its private session (a service the bus
# started for it, a process it detached) ends with the session: left running,
# it would hold the test's output open and keep the test runner waiting.
set -u
here=$(dirname "$0")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$here/with_keyring.sh" bash -c 'setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $! > "$1"' bash "$out/pid"
rc=$?
[ "$rc" = 77 ] && exit 77
[ "$rc" = 0 ] || { echo "the session failed: $rc"; exit 1; }
pid=$(cat "$out/pid")
# Ended when the session returns; its parent may take a moment to reap it.
for _ in $(seq 50); do
  kill -0 "$pid" 2>/dev/null || exit 0
  sleep 0.1
done
echo "a process the session left ($pid) still runs"
kill "$pid"
exit 1
