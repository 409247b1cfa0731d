#!/usr/bin/env bash
# The private session's edges: what a command leaves running ends with the
# session, a daemon slow to own its name is waited for, and only a daemon that
# cannot start at all skips the test.
set -u
here=$(dirname "$0")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "$1"; exit 1; }

# What a command leaves running in its private session (a service the bus
# started for it, a process it detached) ends with the session: left running,
# it would hold the test's output open and keep the test runner waiting.
"$here/with_keyring.sh" bash -c 'setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $! > "$1"' bash "$out/pid"
rc=$?
[ "$rc" = 77 ] && exit 77
[ "$rc" = 0 ] || fail "the session failed: $rc"
pid=$(cat "$out/pid")
# Ended when the session returns; its parent may take a moment to reap it.
for _ in $(seq 50); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  kill "$pid"
  fail "a process the session left ($pid) still runs"
fi

# A daemon that takes longer to come up than a busy machine's usual start.
real=$(command -v gnome-keyring-daemon)
mkdir -p "$out/slow" "$out/broken"
printf '#!/bin/sh\nsleep 8\nexec "%s" "$@"\n' "$real" > "$out/slow/gnome-keyring-daemon"
printf '#!/bin/sh\necho "cannot run here" >&2\nexit 1\n' > "$out/broken/gnome-keyring-daemon"
chmod +x "$out/slow/gnome-keyring-daemon" "$out/broken/gnome-keyring-daemon"
PATH="$out/slow:$PATH" "$here/with_keyring.sh" true > "$out/slow.log" 2>&1
rc=$?
[ "$rc" = 0 ] || { cat "$out/slow.log"; fail "a slow daemon was not waited for: $rc"; }

# One that cannot start on this machine skips, saying why.
PATH="$out/broken:$PATH" "$here/with_keyring.sh" true > "$out/broken.log" 2>&1
rc=$?
[ "$rc" = 77 ] || { cat "$out/broken.log"; fail "a daemon that cannot start did not skip: $rc"; }
grep -q "cannot run here" "$out/broken.log" || { cat "$out/broken.log"; fail "the skip does not say why"; }
exit 0
