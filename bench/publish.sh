#!/usr/bin/env bash
# Publishing figures. The made store: one shared file served whole by
# verified ranges of 16 MiB, its blob made on demand from the file (read,
# encrypted, checked against its outboard), beside the same made blob's bytes
# exported the same way from a file store that holds them, in one process over
# a file held in the page cache. made_export_ratio is the made store's speed
# over the file store's (1.0: as fast; the goal is 0.7 or more).
#
# Then publishing passes into a real state database, served by the real
# publisher, with the page cache warm: a first pass over the same file
# (first_pass_one_file_*) and over it cut into 256 KiB files
# (first_pass_small_files_*), each against plain one-thread BLAKE3 of the same
# files (the _ratio; goal 0.8 or more); a pass after one of 100,000 files of
# 1 KiB changed (republish_one_of_100k_s, start to outcome; goal under 1 s; and its CPU
# seconds, all threads: republish_one_of_100k_cpu_s);
# and the peak memory of a first pass over a sparse file (peak_rss_mib; goal
# under 200; --sparse-gb 10 for the full-size run).
#
#   bench/publish.sh [--size-mb N] [--sparse-gb N]   (defaults: 1024 MiB, 2 GiB)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

size_mb=1024
sparse_gb=2
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sparse-gb) sparse_gb=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
bench_options "bench/publish.sh [--size-mb N] [--sparse-gb N]" "${args[@]+"${args[@]}"}"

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

cmake --build "${LUMBREL_BUILD_DIR:-build}" --target bench_publish_pass > /dev/null
pass_bench="${LUMBREL_BUILD_DIR:-build}/bench/publish/bench_publish_pass"
mkdir -p "$work/one" "$work/small" "$work/many" "$work/sparse"
mv "$work/shared.bin" "$work/one/shared.bin"
(cd "$work/small" && split -b 256K -a 5 ../one/shared.bin f)
(cd "$work/many" && head -c 102400000 ../one/shared.bin | split -b 1024 -a 5 - f)
truncate -s "${sparse_gb}G" "$work/sparse/big.bin"
cat "$work"/one/shared.bin "$work"/small/* > /dev/null

first_pass() {  # FIGURE-PREFIX FOLDER
  local got
  got=$("$pass_bench" first "$2" "$work/w-$1")
  local pass_s blake3_s bytes
  pass_s=$(awk '$1 == "pass_s" { print $2 }' <<< "$got")
  blake3_s=$(awk '$1 == "blake3_s" { print $2 }' <<< "$got")
  bytes=$(awk '$1 == "bytes" { print $2 }' <<< "$got")
  echo "$1_mbps: $(awk -v b="$bytes" -v s="$pass_s" 'BEGIN { printf "%.0f", b / s / 1e6 }')"
  echo "$1_ratio: $(awk -v a="$pass_s" -v b="$blake3_s" 'BEGIN { printf "%.3f", b / a }')"
}
first_pass first_pass_one_file "$work/one"
first_pass first_pass_small_files "$work/small"
got=$("$pass_bench" republish "$work/many" "$work/w-many" "$work/many/faaaaa")
echo "republish_one_of_100k_s: $(awk '$1 == "republish_s" { printf "%.3f", $2 }' <<< "$got")"
echo "republish_one_of_100k_cpu_s: $(awk '$1 == "republish_cpu_s" { printf "%.3f", $2 }' <<< "$got")"
echo "peak_rss_mib: $("$pass_bench" rss "$work/sparse" "$work/w-sparse" |
  awk '$1 == "peak_rss_kib" { printf "%.1f", $2 / 1024 }')"
