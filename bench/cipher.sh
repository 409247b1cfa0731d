#!/usr/bin/env bash
# The blob cipher next to libsodium's raw XChaCha20-Poly1305: encrypting and
# decrypting 1 GiB in memory, in one run. Prints `name: value` lines;
# cipher_ratio is the blob cipher's throughput over the raw AEAD's (goal >= 0.9),
# cipher_openssl_ratio over OpenSSL's raw ChaCha20-Poly1305, the bulk's ceiling.
#
# Usage: bench/cipher.sh [MiB] [rounds]   (default 1024 MiB, best of 2 rounds)
# Needs about twice the size in free memory (plaintext and made blob); with
# less, it measures a smaller buffer and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

mib=${1:-1024}
rounds=${2:-2}

available_mib=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
needed_mib=$(( mib * 2 + 256 ))
if [ "$available_mib" -lt "$needed_mib" ]; then
  fitted=$(( (available_mib - 256) / 2 ))
  if [ "$fitted" -lt 64 ]; then
    echo "cipher.sh: only ${available_mib} MiB of memory free; at least 384 MiB are needed" >&2
    exit 1
  fi
  echo "cipher.sh: ${mib} MiB needs ${needed_mib} MiB of free memory, ${available_mib} MiB are free; measuring ${fitted} MiB" >&2
  mib=$fitted
fi

bench_build cipher
"$bench" "$mib" "$rounds"
