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
. bench/lib.sh

size_mb=1024
bench_options "bench/file_store.sh [--size-mb N]" "$@"

bench_build file_store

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
echo "load_sweep_ms: $(awk '$1 == "load_sweep_ms" { print $2 }' <<< "$("$bench" --sweep 100000 "$work/sweep")")"
