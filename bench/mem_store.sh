#!/usr/bin/env bash
# The memory store on the serving road: importing a blob through the store
# client and exporting its verified encoding, each as a ratio to the bare
# outboard computation / range encoder over the same bytes in the same run
# (above 1 would be faster than the bare routine; the store's cost is the
# channels, the tasks and the copies of each item); and whole exports of a
# 100 KiB blob (a manifest's size) served per second. Best of a few runs.
#
#   bench/mem_store.sh [--size-mb N] [--runs N]     (defaults: 256 MiB, 3 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

size_mb=256
runs=3
bench_options "bench/mem_store.sh [--size-mb N] [--runs N]" "$@"

bench_build mem_store
echo "size_mb: $size_mb"
"$bench" "$size_mb" "$runs"
