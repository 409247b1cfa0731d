#!/usr/bin/env bash
# The program's start with many served coffers, in a private keyring.
#   startup_ms    from the start of the program until "coffers" answers all 100 coffers
#                 (small folders, each served once before) "on" (goal: at most 5000 on 2 cores)
#   idle_rss_mib  the program's resident memory after 10 s idle with them (goal: at most 150)
#
#   bench/app.sh [--coffers N]   (default 100)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
loopback_only "$@"

coffers=100
if [ $# -ge 2 ] && [ "$1" = "--coffers" ]; then coffers=$2; shift 2; fi
[ $# -eq 0 ] || { echo "usage: bench/app.sh [--coffers N]" >&2; exit 2; }

build=${LUMBREL_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" --target lumbrel > /dev/null
program=$PWD/$build/app/lumbrel

platform/secrets/testing/with_keyring.sh python3 bench/app/startup.py "$program" "$coffers" | grep -E '^[a-z_]+: '
