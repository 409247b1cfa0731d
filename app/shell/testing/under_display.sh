#!/usr/bin/env bash
# Runs a command on a fresh virtual display with a window manager, so windows
# get their frames and can be minimized and closed as on a desktop.
set -euo pipefail
exec xvfb-run -a -s "-screen 0 1024x768x24" bash -c 'openbox >/dev/null 2>&1 & wm=$!; "$@"; status=$?; kill $wm 2>/dev/null; exit $status' run "$@"
