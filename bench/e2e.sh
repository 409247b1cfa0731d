#!/usr/bin/env bash
# Receiving through two real programs (the headless shell, each with its own
# HOME, data folder, D-Bus session and keyring) in a network namespace where
# only `lo` exists, beside `rsync -a` over ssh and `scp -r` of the same
# folders to the same disk through a private sshd on 127.0.0.1, in the same
# run. One file of 1 GiB, 4,096 files of 256 KiB and 20,000 files of 4 KiB in
# 200 folders, random bytes; each timed from `add_received` until the received
# list says up to date, median of --runs. Every source is in the page cache
# and the destination removed and synced before each run.
#
#   e2e_{big,small,tiny}_s, rsync_*_s, scp_*_s   wall seconds
#   e2e_small_ratio       rsync's time over ours (goal >= 1.25)
#   e2e_{big,tiny}_ratio  the faster of rsync and scp over ours (goal >= 1.25)
#   e2e_*_cpu_ratio       rsync's client + server CPU over our receiver + sender CPU (goal >= 1.0)
#   e2e_*_disk_written_mib, rsync_*_disk_written_mib  what the disk wrote while each ran
#   *_peak_rss_mib        both programs' peak resident memory
#   load_average_*        the machine's load as each shape ended
#
# Longer shapes, each alone:
#   --size-mb 16384       the one large file alone (scp left out when the disk is short)
#   --alone               the one large file alone at any size (with --limit-mb-s, and the same
#                         size at full speed, for the CPU per MB of each)
#   --sparse              an 8 GiB file holding 64 MiB in 16 runs, rsync with -S:
#                         e2e_sparse_s, rsync_sparse_s, e2e_sparse_allocated_mib, e2e_sparse_disk_written_mib
#   --tree-files N        N files of 0-16 KiB, 200 a folder, 4 deep (250000 is the usual), then one
#                         file rewritten: e2e_tree_*, e2e_tree_change_{s,work_s,ratio,wire_bytes}
#   --publish-only        with --tree-files: the sender alone, until the tree is shared with a link
#                         (e2e_tree_publish_s, _publish_cpu_s, e2e_tree_sender_peak_rss_mib; with
#                         LUMBREL_BENCH_PERF its profile, as TreePublish-sender.*; with
#                         LUMBREL_BENCH_SENDER_LOG=FILTER as well, the sender's log under that filter)
#
#   --limit-mb-s N        loopback held to N MB/s (tc inside the bench's namespace), for the
#                         CPU per MB of a slow path: e2e_*_cpu_ms_per_mb, rsync_*_cpu_ms_per_mb
#
#   bench/e2e.sh [--size-mb N] [--runs N] [--sparse] [--tree-files N [--publish-only]] [--limit-mb-s N] [--alone]
#   (default 1024 and 3; --size-mb 128 --runs 1 is a quick look)
#   bench/e2e.sh --receivers N [--size-mb N] [--runs N]   one sender, N receivers at once (bench/e2e/fanout.py)
#
# Installs rsync and openssh-server when missing (never in scripts/setup: a
# user's set-up must not bring an ssh server); a service the package starts is
# stopped and disabled again, and only the bench's own sshd is used.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

size_mb=1024
runs=3
shape=default
tree_files=250000
limit=
alone=
receivers=
rest=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sparse) shape=sparse; shift ;;
    --alone) alone=1; shift ;;
    --tree-files) [ "$shape" = tree_publish ] || shape=tree; tree_files=$2; shift 2 ;;
    --publish-only) shape=tree_publish; shift ;;
    --limit-mb-s) limit=$2; shift 2 ;;
    --receivers) if [[ ${2:-} =~ ^[0-9]+$ ]]; then receivers=$2; shift 2; else receivers=8; shift; fi ;;
    *) rest+=("$1"); shift ;;
  esac
done
[ -z "$receivers" ] || runs=1
bench_options "bench/e2e.sh [--size-mb N] [--runs N] [--sparse] [--tree-files N [--publish-only]] [--limit-mb-s N] [--alone] [--receivers N]" ${rest[@]+"${rest[@]}"}
[ "$shape" = default ] && { [ "$size_mb" -gt 4096 ] || [ -n "$alone" ]; } && shape=large

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
command -v rsync > /dev/null || missing+=(rsync)
[ -x /usr/sbin/sshd ] || missing+=(openssh-server)
command -v ssh > /dev/null || missing+=(openssh-client)
if [ ${#missing[@]} -gt 0 ]; then
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" > /dev/null ||
    { as_root apt-get update -q > /dev/null &&
      as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" > /dev/null; }
  if [[ " ${missing[*]} " == *" openssh-server "* ]]; then
    if [ -d /run/systemd/system ]; then
      as_root systemctl disable --now ssh.service ssh.socket > /dev/null 2>&1 || true
    else
      as_root service ssh stop > /dev/null 2>&1 || true
      as_root update-rc.d ssh disable > /dev/null 2>&1 || true
    fi
  fi
fi
# sshd's privilege separation needs its empty folder, which its service would make.
[ -d /run/sshd ] || as_root install -d -m 0755 /run/sshd

# LUMBREL_BENCH_PROGRAM runs another build of the program (a before/after pair).
if [ -n "${LUMBREL_BENCH_PROGRAM:-}" ]; then
  program=$(realpath "$LUMBREL_BENCH_PROGRAM")
else
  build=${LUMBREL_BUILD_DIR:-build}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
  cmake --build "$build" --target lumbrel > /dev/null
  program=$PWD/$build/app/lumbrel
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/bench_e2e.XXXXXX")
cleanup() {
  find "$work" -type f -print0 2> /dev/null | xargs -0 -r -P 8 -n 128 rm -f
  rm -rf "$work"
}
trap cleanup EXIT

if [ -n "$receivers" ]; then
  as_root unshare -n bash -c 'ip link set lo up && exec python3 bench/e2e/fanout.py "$@"' bash \
    "$program" "$work" "$size_mb" "$runs" "$receivers"
  exit 0
fi

# The namespace has no other interface: nothing leaves the machine.
# A limited path is a token bucket on that namespace's own lo.
as_root unshare -n bash -c 'ip link set lo up &&
  { [ -z "$7" ] || tc qdisc add dev lo root tbf rate "$(($7 * 8))mbit" burst 256kb latency 200ms; } &&
  exec python3 bench/e2e/run.py "$@"' bash \
  "$program" "$work" "$shape" "$size_mb" "$runs" "$tree_files" "$limit"
