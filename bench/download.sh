#!/usr/bin/env bash
# Receiving over real QUIC on 127.0.0.1: a sender process serves a folder (its
# files made ready before the clock starts) and a receiver process opens the
# link and receives it into a folder, the whole road: listing, plan, batches,
# verified fetch, decryption into partial copies, landing. Once as one file
# of 1 GiB, once as 4,096 files of 256 KiB. Each from opening the link to the
# last file landed (MB = 10^6 bytes), the receiver's peak resident memory,
# and `cp -r` of the same tree to the same disk in the same run
# (`*_cp_ratio`: cp's time over the receive's; above 1 is faster than cp).
#
#   bench/download.sh [--size-mb N]   (default 1024: one 1 GiB file, 4,096 files of 256 KiB)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
loopback_only "$@"

size_mb=1024
bench_options "bench/download.sh [--size-mb N]" "$@"

build=${LUMBREL_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMBREL_BUILD_BENCH=ON > /dev/null
cmake --build "$build" --target download_sender download_receiver > /dev/null
sender="$build/lumbrel-core/download/testing/peers/download_sender"
receiver="$build/lumbrel-core/download/testing/peers/download_receiver"

work=$(mktemp -d "${TMPDIR:-/tmp}/bench_download.XXXXXX")
# remove_tree DIR...: where the disk discards freed blocks every unlink waits
# for the device, so thousands of files go faster removed side by side.
remove_tree() {
  find "$@" -type f -print0 2> /dev/null | xargs -0 -r -P 8 -n 128 rm -f
  rm -rf "$@"
}
cleanup() {
  [ -n "${sender_pid:-}" ] && kill "$sender_pid" 2> /dev/null || true
  remove_tree "$work"
}
trap cleanup EXIT

bytes=$((size_mb * 1024 * 1024))
mkdir -p "$work/big/Big" "$work/small/Small"
head -c "$bytes" /dev/urandom > "$work/big/Big/one.bin"
files=$((bytes / 262144))
# The small files are cut from the same random bytes: reading the random
# source twice costs seconds and measures nothing more.
split -b 262144 -a 4 -d "$work/big/Big/one.bin" "$work/small/Small/part-"

# run_one NAME: serves $work/NAME/<Folder>, receives it, prints the figures.
run_one() {
  local name=$1 folder
  folder=$(ls "$work/$name")
  mkfifo "$work/$name.in"
  "$sender" "$work/$name/$folder" "$work/$name.work" < "$work/$name.in" > "$work/$name.link" &
  sender_pid=$!
  exec 3> "$work/$name.in"
  local link=""
  for _ in $(seq 1 600); do
    link=$(head -1 "$work/$name.link" 2> /dev/null || true)
    [ -n "$link" ] && break
    sleep 0.1
  done
  [ -n "$link" ] || { echo "bench/download.sh: the sender gave no link" >&2; exit 1; }
  sync
  local out
  out=$("$receiver" "$link" "$work/$name.out/$folder" "$work/$name.data" --quiet)
  grep -q '^done ' <<< "$out" || { echo "bench/download.sh: $out" >&2; exit 1; }
  exec 3>&-
  wait "$sender_pid" 2> /dev/null || true
  sender_pid=""
  local seconds rss
  # Until the last file is in its place; the round's own clean-up after it
  # is not the user's wait.
  seconds=$(awk '$1 == "landed_seconds:" { print $2 }' <<< "$out")
  rss=$(awk '$1 == "peak_rss_kib:" { print $2 }' <<< "$out")
  cmp -s "$work/$name/$folder/$(ls "$work/$name/$folder" | head -1)" \
         "$work/$name.out/$folder/$(ls "$work/$name/$folder" | head -1)" ||
    { echo "bench/download.sh: a received file differs" >&2; exit 1; }
  local t0 t1 cp_seconds
  sync
  t0=$(date +%s.%N)
  cp -r "$work/$name/$folder" "$work/$name.cp"
  sync -f "$work/$name.cp" 2> /dev/null || true
  t1=$(date +%s.%N)
  cp_seconds=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  remove_tree "$work/$name.cp" "$work/$name.out" "$work/$name.data" "$work/$name.work"
  echo "download_${name}_seconds: $seconds"
  echo "download_${name}_mbps: $(awk -v b="$bytes" -v s="$seconds" 'BEGIN { printf "%.0f", b / s / 1e6 }')"
  echo "${name}_cp_ratio: $(awk -v c="$cp_seconds" -v s="$seconds" 'BEGIN { printf "%.2f", c / s }')"
  echo "$rss" >> "$work/rss"
}

echo "files_small: $files"
run_one big
run_one small
echo "peak_rss_mib: $(sort -n "$work/rss" | tail -1 | awk '{ printf "%.0f", $1 / 1024 }')"
