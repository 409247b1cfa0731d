#!/usr/bin/env bash
# The peer endpoint's throughput: one stream of 1 GiB over QUIC on 127.0.0.1 (with the
# kernel's datagram batching where it has it, and without), next to a plain TCP stream on
# 127.0.0.1, in one run. Then the same bytes as 256 KiB answers, 64 asked at once on one
# connection (`many_streams_*`), and an eighth of them to one client against eight clients
# with endpoints of their own at once (`eight_clients_*`). Prints `name: value` lines;
# MB/s counts 10^6 bytes.
#
# Usage: bench/endpoint.sh [MiB] [one|many|eight]   (default 1024; a second word runs only that case)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

mib=${1:-1024}
bench_build endpoint
"$bench" "$mib" ${2:+"$2"}
