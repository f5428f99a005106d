#!/usr/bin/env bash
# The main job: builds everything and shows the system at work.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
# Until the programs exist, the packaged-configuration readers are the most
# complete thing: run their tests with the run log shown.
ctest --test-dir build -L config --verbose
