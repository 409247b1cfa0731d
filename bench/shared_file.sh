#!/usr/bin/env bash
# Hashing a shared file into its made blob (XChaCha20-Poly1305) and outboard:
# two passes (plaintext hash, then encrypt + blob hash + outboard), as a ratio
# to plain single-threaded BLAKE3 of the same file in the same run. Best of a
# few runs over a file held in the page cache.
#
#   bench/shared_file.sh [--size-mb N] [--runs N]     (defaults: 1024 MiB, 3 runs)
set -euo pipefail
cd "$(dirname "$0")/.."

size_mb=1024
runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mb) size_mb=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: bench/shared_file.sh [--size-mb N] [--runs N]" >&2; exit 2 ;;
  esac
done

build=${LUMBREL_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMBREL_BUILD_BENCH=ON > /dev/null
cmake --build "$build" --target bench_shared_file > /dev/null
bench="$build/bench/shared_file/bench_shared_file"

work=$(mktemp -d "${TMPDIR:-/tmp}/bench_shared_file.XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c "$((size_mb * 1024 * 1024))" /dev/urandom > "$work/file"
cat "$work/file" > /dev/null
echo "size_mb: $size_mb"
"$bench" "$work/file" "$work/outboards" "$runs"
