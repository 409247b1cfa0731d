#!/usr/bin/env bash
# Runs a command inside a private D-Bus session that has its own unlocked
# keyring (gnome-keyring-daemon with a blank password), in a throw-away home
# folder (or the one LUMBREL_TEST_KEYRING_HOME names, kept across runs), so
# tests never touch the user's own keyring.
# Exits 77 (skipped) when the machine cannot run a keyring daemon.
set -u

for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed (scripts/setup installs it)"
    exit 77
  fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
home="$tmp/home"
# A test that starts a program again with the keys it stored gives the home to keep.
if [ -n "${LUMBREL_TEST_KEYRING_HOME:-}" ]; then home=$LUMBREL_TEST_KEYRING_HOME; fi
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
export XDG_RUNTIME_DIR="$tmp/run" XDG_CACHE_HOME="$tmp/home/.cache"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY

# The inner script runs on the private bus.
inner='
  # Waits for the state, not a count of tries: on a busy machine the daemon can
  # take many seconds to own its name. A daemon that ends before it is ready is
  # started again a few times; only one that cannot start at all skips the test.
  start() {
    echo | gnome-keyring-daemon --foreground --unlock --components=secrets >>"$HOME/daemon.log" 2>&1 &
    daemon=$!
  }
  stop() { kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; }
  ready=0
  starts=1
  start
  while [ "$SECONDS" -lt 300 ]; do
    if ! kill -0 "$daemon" 2>/dev/null; then
      wait "$daemon" 2>/dev/null
      [ "$starts" -ge 3 ] && break
      starts=$((starts + 1))
      start
      continue
    fi
    # Ask the bus first: a call to the service itself would have the bus start
    # a second daemon of its own.
    if ! dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
      sleep 0.05
      continue
    fi
    alias_path=$(dbus-send --session --print-reply --dest=org.freedesktop.secrets \
        /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null \
        | sed -n "s/.*object path \"\(.*\)\".*/\1/p")
    if [ -n "$alias_path" ] && [ "$alias_path" != "/" ]; then ready=1; break; fi
    sleep 0.05
  done
  if [ "$ready" != 1 ]; then
    if kill -0 "$daemon" 2>/dev/null; then
      # Running but never ready: that is a failure to see, not a machine without a keyring.
      echo "the keyring daemon runs but was not ready after ${SECONDS} s:"; cat "$HOME/daemon.log"
      stop; exit 1
    fi
    echo "skipped: the keyring daemon did not start:"; cat "$HOME/daemon.log"
    exit 77
  fi
  LUMBREL_TEST_KEYRING=1 "$@"
  rc=$?
  stop
  # Nothing the session started may outlive it: a service the bus started
  # for it (the accessibility registry a window asks for, say) holds the
  # output of the test, and its runner waits for that output to end.
  for env in /proc/[0-9]*/environ; do
    pid=${env#/proc/}; pid=${pid%/environ}
    [ "$pid" = $$ ] && continue
    grep -qzxF "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS" "$env" 2>/dev/null && kill "$pid" 2>/dev/null
  done
  exit $rc
'
exec dbus-run-session -- bash -c "$inner" bash "$@"
