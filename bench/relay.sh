#!/usr/bin/env bash
# The relay program (lumbrel-relay) on loopback: its resident memory with many idle clients
# (`relay_rss_idle_mib`), and packets of 1200 bytes forwarded from one client to another
# (`relay_forward_mb_s`, the relay's CPU time per GiB, packets lost), beside one plain TCP stream
# of the same bytes in the same run (`relay_over_tcp_ratio`); then one stream between two peer
# endpoints through the relay against their direct path in the same run (`relay_over_direct_ratio`,
# at most 256 MiB). MB/s counts 10^6 bytes.
#
# Usage: bench/relay.sh [IDLE_CLIENTS] [MiB]   (default 1000 and 512)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
loopback_only "$@"

bench_build relay
"$bench" "${LUMBREL_BUILD_DIR:-build}/relay/lumbrel-relay" "${1:-1000}" "${2:-512}"
