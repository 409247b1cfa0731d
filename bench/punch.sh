#!/usr/bin/env bash
# Hole punching through the test network of namespaces (platform/net/testing/testnet.py):
# two homes behind routers that keep a flow's port, a real lumbrel-relay outside, a real
# sender and receiver. Prints
#   punch_direct_s      from adding the link to the receiver's connection going direct
#                       (median of RUNS fresh receivers; goal: within 5 s)
#   resume_after_cut_s  a transfer whose path is cut for CUT seconds (every packet between
#                       the homes and the outside dropped, RTT 50 ms): from the restore to
#                       new bytes reaching the receiver's home (goal: within 5 s)
# with the goals as ratios and the load average. Needs root.
#
# Usage: bench/punch.sh [--runs N] [--cut S] [--logs DIR] [--symmetric]   (default 5 and 60; DIR keeps
# both programs' and the relay's logs with the times of the cut and the restore; --runs 0
# measures the cut alone; --symmetric makes router B a symmetric NAT, so the cut transfer is
# relayed). LUMBREL_BENCH_LOG sets the programs' log filter (default info).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${LUMBREL_BUILD_DIR:-build}
cmake --build "$build" --target lumbrel lumbrel-relay > /dev/null
exec python3 bench/punch/run.py "$build/app/lumbrel" "$build/relay/lumbrel-relay" "$@"
