#!/usr/bin/env bash
# State database throughput: 100,000 downloaded files recorded in 256-row
# calls, then 10,000 single-row writes and 10,000 single-row reads.
# Usage: bench/state_db.sh [files] [single-row operations]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${LUMBREL_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMBREL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target bench_state_db >/dev/null
"$build/bench/state_db/bench_state_db" "${1:-100000}" "${2:-10000}"
