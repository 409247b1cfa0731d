#!/usr/bin/env bash
# The file store on one large file: importing it (a copy into the store,
# hashing and its outboard) and exporting it whole by verified ranges of
# 16 MiB, beside plain single-threaded BLAKE3 of the same file, in one
# process over a file held in the page cache. Ratios are plain hashing's
# time over the store's (1.0: as fast as hashing alone). peak_rss_mib is the
# process's peak resident memory over the whole run: it stays small whatever
# the file's size, since nothing holds a whole blob in memory.
#
#   bench/file_store.sh [--size-mb N]     (default: 1024 MiB)
set -euo pipefail
cd "$(dirname "$0")/.."

size_mb=1024
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mb) size_mb=$2; shift 2 ;;
    *) echo "usage: bench/file_store.sh [--size-mb N]" >&2; exit 2 ;;
  esac
done

build=${LUMBREL_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMBREL_BUILD_BENCH=ON > /dev/null
cmake --build "$build" --target bench_file_store > /dev/null
bench="$build/bench/file_store/bench_file_store"

work=$(mktemp -d "${TMPDIR:-/tmp}/bench_file_store.XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c $((size_mb * 1024 * 1024)) /dev/urandom > "$work/blob"
cat "$work/blob" > /dev/null  # into the page cache

out=$("$bench" "$work/blob" "$work/store")
get() { awk -v k="$1" '$1 == k { print $2 }' <<< "$out"; }
bytes=$((size_mb * 1024 * 1024))
mbps() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b / a }'; }

[ "$(get exported)" = "$bytes" ] || { echo "bench/file_store.sh: exported $(get exported) of $bytes bytes" >&2; exit 1; }
echo "file_mb: $size_mb"
echo "blake3_mb_s: $(mbps "$(get blake3_s)")"
echo "import_mb_s: $(mbps "$(get import_s)")"
echo "import_ratio: $(ratio "$(get import_s)" "$(get blake3_s)")"
echo "export_verified_mb_s: $(mbps "$(get export_s)")"
echo "export_verified_ratio: $(ratio "$(get export_s)" "$(get blake3_s)")"
echo "peak_rss_mib: $(awk -v k="$(get peak_rss_kib)" 'BEGIN { printf "%.1f", k / 1024 }')"
