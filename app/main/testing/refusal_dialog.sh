#!/usr/bin/env bash
# The program started with a display and a data folder made by a newer
# version (as from the desktop menu): it says why it cannot start in a
# window, waits until that is closed, then ends with code 1 and the same
# line on standard error. Run under app/shell/testing/under_display.sh.
#
#   refusal_dialog.sh PROGRAM
set -euo pipefail
program=$1
for tool in xdotool sqlite3; do
  command -v "$tool" > /dev/null || { echo "no $tool here"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/lumbrel-refusal.XXXXXX")
pid=""
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/data"
sqlite3 "$work/data/state.sqlite" 'PRAGMA user_version = 9999'
env -u LUMBREL_SHELL -u WAYLAND_DISPLAY HOME="$work/home" LUMBREL_DATA_DIR="$work/data" NO_AT_BRIDGE=1 \
  "$program" 2> "$work/stderr" &
pid=$!

# The dialog's window, while the program still runs.
window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Lumbrel$' | head -1 || true)
if [ -z "$window" ]; then
  echo "no window came; standard error:"; cat "$work/stderr"; exit 1
fi
kill -0 "$pid" || { echo "the program ended before its dialog was closed"; exit 1; }

xdotool windowactivate --sync "$window" key --clearmodifiers Return 2> /dev/null ||
  xdotool key --window "$window" Return
status=0
timeout 30 tail --pid="$pid" -f /dev/null || { echo "the program did not end once its dialog was closed"; exit 1; }
wait "$pid" || status=$?
pid=""
[ "$status" -eq 1 ] || { echo "ended with $status, not 1"; exit 1; }
grep -q '^Lumbrel cannot start: ' "$work/stderr" || { echo "standard error:"; cat "$work/stderr"; exit 1; }
echo "the refusal was shown in a window, and the program ended with code 1"
