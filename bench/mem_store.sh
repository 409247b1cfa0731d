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

size_mb=256
runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mb) size_mb=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: bench/mem_store.sh [--size-mb N] [--runs N]" >&2; exit 2 ;;
  esac
done

build=${LUMBREL_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMBREL_BUILD_BENCH=ON > /dev/null
cmake --build "$build" --target bench_mem_store > /dev/null
echo "size_mb: $size_mb"
"$build/bench/mem_store/bench_mem_store" "$size_mb" "$runs"
