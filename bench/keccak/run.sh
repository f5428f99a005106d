#!/usr/bin/env bash
# Throughput of our Keccak-256 against OpenSSL's SHA3-256 (same permutation
# and rate), plus "mixed" and LibTomCrypt's SHA-256, over one 256 MiB buffer.
# Usage: bash bench/keccak/run.sh   (builds in build-bench/, as shipped:
# RelWithDebInfo)
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=build-bench
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_RUNTIME=OFF >/dev/null
cmake --build "$dir" -j4 --target keccak_bench >/dev/null
"$dir/bench/keccak/keccak_bench" "$@"
