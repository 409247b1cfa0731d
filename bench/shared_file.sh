#!/usr/bin/env bash
# Hashing a shared file into its made blob (XChaCha20-Poly1305) and outboard:
# two passes (plaintext hash, then encrypt + blob hash + outboard), as a ratio
# to plain single-threaded BLAKE3 of the same file in the same run. Best of a
# few runs over a file held in the page cache.
#
#   bench/shared_file.sh [--size-mb N] [--runs N]     (defaults: 1024 MiB, 3 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

size_mb=1024
runs=3
bench_options "bench/shared_file.sh [--size-mb N] [--runs N]" "$@"

bench_build shared_file

work=$(mktemp -d "${TMPDIR:-/tmp}/bench_shared_file.XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c "$((size_mb * 1024 * 1024))" /dev/urandom > "$work/file"
cat "$work/file" > /dev/null
echo "size_mb: $size_mb"
"$bench" "$work/file" "$work/outboards" "$runs"
