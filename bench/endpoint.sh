#!/usr/bin/env bash
# The peer endpoint's throughput: one stream of 1 GiB over QUIC on 127.0.0.1 (with the
# kernel's datagram batching where it has it, and without), next to a plain TCP stream on
# 127.0.0.1, in one run. Prints `name: value` lines; MB/s counts 10^6 bytes.
#
# Usage: bench/endpoint.sh [MiB]   (default 1024)
set -euo pipefail
cd "$(dirname "$0")/.."

mib=${1:-1024}
build=${LUMBREL_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMBREL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target bench_endpoint >/dev/null
"$build/bench/endpoint/bench_endpoint" "$mib"
