#!/usr/bin/env bash
# Fetching over the blob protocol on real QUIC over 127.0.0.1: one large blob (default
# 1 GiB) served from a file and received into the file store, next to the endpoint's raw stream
# throughput in the same run (`fetch_ratio` = fetch over raw), the peak resident memory
# during the large fetch, and 10,000 blobs of 4 KiB. Prints `name: value` lines; MB/s
# counts 10^6 bytes.
#
# Usage: bench/transfer.sh [MiB]   (default 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

mib=${1:-1024}
bench_build transfer
"$bench" "$mib"
