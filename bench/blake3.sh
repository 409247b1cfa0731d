#!/usr/bin/env bash
# BLAKE3 throughput of this code beside the reference tool (b3sum), on the
# same file in one run: single-threaded, on all cores, and the outboard
# building against plain hashing. Each figure is the best of a few runs of a
# whole process over a file held in the page cache. This code reads the file
# with positioned reads into a buffer per thread; the reference tool maps it
# (single_thread_mmap_* shows this code over a map too).
#
#   bench/blake3.sh [--size-mb N] [--runs N]     (defaults: 1024 MiB, 3 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

size_mb=1024
runs=3
bench_options "bench/blake3.sh [--size-mb N] [--runs N]" "$@"

command -v b3sum > /dev/null || { echo "bench/blake3.sh: b3sum is not installed (scripts/setup)" >&2; exit 1; }

bench_build blake3

file=$(mktemp "${TMPDIR:-/tmp}/bench_blake3.XXXXXX")
trap 'rm -f "$file"' EXIT
head -c $((size_mb * 1024 * 1024)) /dev/urandom > "$file"
cat "$file" > /dev/null  # into the page cache
bytes=$((size_mb * 1024 * 1024))

mbps() { awk -v b="$bytes" -v ns="$1" 'BEGIN { printf "%.0f", b / (ns / 1e9) / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b / a }'; }

want=$(b3sum --no-names "$file")
for mode in "hash 1" "hash 0" "hash-mmap 1"; do
  got=$("$bench" ${mode%% *} "$file" ${mode##* })
  [ "$got" = "$want" ] || { echo "bench/blake3.sh: $mode gives $got, b3sum $want" >&2; exit 1; }
done
got=$("$bench" outboard "$file")
[ "${got%% *}" = "$want" ] || { echo "bench/blake3.sh: outboard gives $got, b3sum $want" >&2; exit 1; }

# The commands, timed in turns (so that a change of load elsewhere hits all
# of them alike); each keeps its best wall time.
names=(ref_1 our_1 ref_n our_n our_ob our_obf our_mmap)
cmds=("b3sum --num-threads 1 --no-names $file"
      "$bench hash $file 1"
      "b3sum --no-names $file"
      "$bench hash $file 0"
      "$bench outboard $file"
      "$bench outboard-file $file"
      "$bench hash-mmap $file 1")
declare -A best
for _ in $(seq "$runs"); do
  for i in "${!names[@]}"; do
    start=$(date +%s%N)
    ${cmds[$i]} > /dev/null
    t=$(( $(date +%s%N) - start ))
    n=${names[$i]}
    if [ -z "${best[$n]:-}" ] || [ "$t" -lt "${best[$n]}" ]; then best[$n]=$t; fi
  done
done

echo "file_mb: $size_mb"
echo "cores: $(nproc)"
echo "b3sum_single_thread_mb_s: $(mbps "${best[ref_1]}")"
echo "single_thread_mb_s: $(mbps "${best[our_1]}")"
echo "single_thread_ratio: $(ratio "${best[our_1]}" "${best[ref_1]}")"
echo "b3sum_all_cores_mb_s: $(mbps "${best[ref_n]}")"
echo "all_cores_mb_s: $(mbps "${best[our_n]}")"
echo "all_cores_ratio: $(ratio "${best[our_n]}" "${best[ref_n]}")"
echo "outboard_mb_s: $(mbps "${best[our_ob]}")"
echo "outboard_ratio: $(ratio "${best[our_ob]}" "${best[our_1]}")"
echo "outboard_to_file_mb_s: $(mbps "${best[our_obf]}")"
echo "outboard_to_file_ratio: $(ratio "${best[our_obf]}" "${best[our_1]}")"
echo "single_thread_mmap_mb_s: $(mbps "${best[our_mmap]}")"
echo "single_thread_mmap_ratio: $(ratio "${best[our_mmap]}" "${best[ref_1]}")"
