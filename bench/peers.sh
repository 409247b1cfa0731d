#!/usr/bin/env bash
# Fetchers against one owner on real QUIC over 127.0.0.1, into the file store:
# one large blob (default 1 GiB), a version of 256 KiB blobs of the same
# total fetched a fixed number at once, and eight fetchers with endpoints of
# their own getting one version (an eighth of that size) at once against one
# fetcher alone. The owner serves from the fixture store (blobs in memory).
# Each clock runs from opening the fetchers to the last blob in their stores;
# closing them and removing their folders after is timed apart
# (`*_cleanup_seconds`). The process's CPU over the fetches (owner and fetchers
# together) is printed per blob (`*_cpu_ms_per_blob`). Prints `name: value`
# lines; MB/s counts 10^6 bytes.
# Goals: many_blobs_ratio >= 0.7, eight_fetchers_ratio >= 1.5.
#
# Usage: bench/peers.sh [MiB]   (default 1024)
#        PEERS_ONLY=one|many|eight bench/peers.sh   runs that part alone
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

mib=${1:-1024}
bench_build peers
"$bench" "$mib"
