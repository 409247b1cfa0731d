#!/usr/bin/env bash
# The page's weight and the main window's first paint.
#   page_assets_kib       the page's four files as stored in the program (goal: at most 64)
#   first_paint_ms        launch of the program (build/app/lumbrel, in a fresh home) to its
#                         main window's first contentful paint, as the web view's paint
#                         timing gives it, read through WebKitWebDriver
#   first_paint_floor_ms  the same for a bare WebKitGTK window with a one-line page,
#                         started the same way in the same run (goal: page at most floor + 300)
# Each paint figure is the median of --runs (default 5) runs, the two programs interleaved.
#
#   bench/page.sh [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
loopback_only "$@"

runs=5
bench_options "bench/page.sh [--runs N]" "$@"

bench_build page
build=${LUMBREL_BUILD_DIR:-build}
cmake --build "$build" --target lumbrel > /dev/null
floor=$PWD/$bench
window=$PWD/$build/app/lumbrel

stored=$(cat "$build"/app/ui/packed/packed/index.html.br "$build"/app/ui/packed/packed/assets/* | wc -c)
awk -v b="$stored" 'BEGIN { printf "page_assets_kib: %.1f\n", b / 1024 }'

NO_AT_BRIDGE=1 app/shell/testing/under_display.sh python3 bench/page/first_paint.py "$runs" "$window" "$floor"
