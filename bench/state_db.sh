#!/usr/bin/env bash
# State database throughput: 100,000 downloaded files recorded in 256-row
# calls, then 10,000 single-row writes and 10,000 single-row reads.
# Usage: bench/state_db.sh [files] [single-row operations]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_build state_db
"$bench" "${1:-100000}" "${2:-10000}"
