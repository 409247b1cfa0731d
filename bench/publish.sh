#!/usr/bin/env bash
# Publishing figures. The made store: one shared file served whole by
# verified ranges of 16 MiB, its blob made on demand from the file (read,
# encrypted, checked against its outboard), beside the same made blob's bytes
# exported the same way from a file store that holds them, in one process over
# a file held in the page cache. made_export_ratio is the made store's speed
# over the file store's (1.0: as fast; the goal is 0.7 or more).
#
#   bench/publish.sh [--size-mb N]     (default: 1024 MiB)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

size_mb=1024
bench_options "bench/publish.sh [--size-mb N]" "$@"

bench_build publish

work=$(mktemp -d "${TMPDIR:-/tmp}/bench_publish.XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c $((size_mb * 1024 * 1024)) /dev/urandom > "$work/shared.bin"
cat "$work/shared.bin" > /dev/null  # into the page cache

out=$("$bench" "$work/shared.bin" "$work/cache")
get() { awk -v k="$1" '$1 == k { print $2 }' <<< "$out"; }
made=$(get made_bytes)
mbps() { awk -v b="$made" -v s="$1" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }

[ "$(get exported)" = "$made" ] || { echo "bench/publish.sh: exported $(get exported) of $made bytes" >&2; exit 1; }
echo "file_mb: $size_mb"
echo "made_export_mbps: $(mbps "$(get made_export_s)")"
echo "file_store_export_mbps: $(mbps "$(get file_store_export_s)")"
echo "made_export_ratio: $(awk -v a="$(get made_export_s)" -v b="$(get file_store_export_s)" 'BEGIN { printf "%.3f", b / a }')"
