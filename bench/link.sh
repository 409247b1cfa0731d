#!/usr/bin/env bash
# How long linking one test program takes with each linker found, beside the compiler's own.
#   link_default_s          the compiler's default linker (GNU ld)
#   link_<linker>_s         lld and mold, where installed
#   link_<linker>_vs_default  the default's time over that linker's
# Each time is the median of --runs (default 5) links of the same objects into a scratch file.
# The program (LUMBREL_LINK_TARGET, default lumbrel_app_receiving_kill_table_test, one of the
# largest) is built first in ${LUMBREL_BUILD_DIR:-build}, which must be configured.
#
#   bench/link.sh [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

runs=5
bench_options "bench/link.sh [--runs N]" "$@"
build=${LUMBREL_BUILD_DIR:-build}
target=${LUMBREL_LINK_TARGET:-lumbrel_app_receiving_kill_table_test}
cmake --build "$build" --target "$target" > /dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The link step as ninja runs it, with its linker choice and its output taken out.
command=$(ninja -C "$build" -t commands "$target" | tail -n 1 |
  sed -E 's/ -fuse-ld=[^ ]+//g; s| -o [^ ]+| -o '"$scratch"'/out|')

median_link() { # <extra option>...
  local i start end
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s.%N)
    (cd "$build" && eval "${command/c++ /c++ $* }") > /dev/null
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" 'BEGIN { print e - s }'
  done | sort -n | awk '{ t[NR] = $1 } END { printf "%.3f\n", t[int((NR + 1) / 2)] }'
}

echo "link_target: $target"
echo "load: $(uptime | sed 's/.*load average: //')"
default=$(median_link)
echo "link_default_s: $default"
for linker in lld mold; do
  if ! command -v "ld.$linker" > /dev/null && ! command -v "$linker" > /dev/null; then continue; fi
  took=$(median_link "-fuse-ld=$linker")
  echo "link_${linker}_s: $took"
  awk -v d="$default" -v t="$took" -v n="$linker" 'BEGIN { printf "link_%s_vs_default: %.2f\n", n, d / t }'
done
