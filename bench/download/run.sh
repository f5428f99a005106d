#!/usr/bin/env bash
# Time of DownloadIntoBuffer (HTTP client, 0.1 s run-loop turns, a
# 102400-byte ring buffer and a consumer thread) against the bare HTTP client
# writing nowhere, both fetching a preset-6 .xz of 256 MiB from nginx on
# loopback; and `xz -dc` of the same file, the stage the download feeds.
# Then a download cut twice and resumed against an uncut one (time and the
# bytes the server sent).
# Usage: bash bench/download/run.sh [MiB]   (builds in build-bench/)
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=build-bench
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_RUNTIME=OFF >/dev/null
cmake --build "$dir" -j4 --target download_bench >/dev/null
"$dir/bench/download/download_bench" "$@"
