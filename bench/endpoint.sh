#!/usr/bin/env bash
# The peer endpoint's throughput: one stream of 1 GiB over QUIC on 127.0.0.1 (with the
# kernel's datagram batching where it has it, and without), next to a plain TCP stream on
# 127.0.0.1, in one run. Prints `name: value` lines; MB/s counts 10^6 bytes.
#
# Usage: bench/endpoint.sh [MiB]   (default 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

mib=${1:-1024}
bench_build endpoint
"$bench" "$mib"
