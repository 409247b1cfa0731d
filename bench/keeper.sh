#!/usr/bin/env bash
# The files keeper taking up a version of 100,000 files of 1 KiB plus one new
# file of 1 MiB, after a first pass recorded the 100,000: keeper start to the
# new file's blob being served (keeper_take_up_100k_s), and how many files it
# made (keeper_files_made; it must be 1: the new file only).
#
#   bench/keeper.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

bench_options "bench/keeper.sh" "$@"
bench_build keeper

work=$(mktemp -d "${TMPDIR:-/tmp}/bench_keeper.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/many"
(cd "$work/many" && head -c 102400000 /dev/urandom | split -b 1024 -a 5 - f)

out=$("$bench" "$work/many" "$work/w" "$work/many/new.bin")
get() { awk -v k="$1" '$1 == k { print $2 }' <<< "$out"; }
[ "$(get made)" = 1 ] || echo "bench/keeper.sh: the keeper made $(get made) files, not 1" >&2
echo "keeper_take_up_100k_s: $(awk -v s="$(get take_up_s)" 'BEGIN { printf "%.3f", s }')"
echo "keeper_files_made: $(get made)"
