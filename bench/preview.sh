#!/usr/bin/env bash
# The link preview of a coffer of 100,000 entries (and of 1,000 for scale):
# a sender in another process serves it on real QUIC over 127.0.0.1 (its
# folder made once and kept in $TMPDIR, its set-up untimed); a receiver of
# its own previews the link, three times. Prints the median time from the
# call to the full answer and the largest peak resident memory of the
# receivers at the answer.
# Goals: preview_100k_ms <= 1500, preview_peak_rss_mib <= 150.
#
# Usage: bench/preview.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
loopback_only "$@"
bench_options "bench/preview.sh" "$@"

bench_build preview
cache=${TMPDIR:-/tmp}/lumbrel-bench-preview

run() {  # entries -> "median ms, largest rss"
  local n=$1 link out to_sender ms rss
  coproc SENDER { "$bench" serve "$cache/$n" "$n"; }
  read -r link <&"${SENDER[0]}"
  out=$(for _ in 1 2 3; do "$bench" preview "$link" 1; done |
        sort -n | awk '{ms[NR] = $1; if ($2 > rss) rss = $2} END {print ms[2], rss}')
  to_sender=${SENDER[1]}
  exec {to_sender}>&-
  wait "$SENDER_PID" || true
  echo "$out"
}

read -r ms_1k _ < <(run 1000)
read -r ms_100k rss_100k < <(run 100000)
echo "preview_100k_ms: $ms_100k"
echo "preview_1k_ms: $ms_1k"
echo "preview_peak_rss_mib: $rss_100k"
