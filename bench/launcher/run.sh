#!/usr/bin/env bash
# Start-up time: the launcher running a hello-world main in-process against
# "java -cp app.jar Main" of the same installed runtime, interleaved in one
# run; prints both medians and their ratio (target: at most 1.00).
#   bash bench/launcher/run.sh [rounds]
# Runs in a throwaway home (tests/sandbox.sh), like the end-to-end tests.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$PWD/build
cmake -S . -B "$build" -DQV_WERROR=ON >/dev/null
cmake --build "$build" -j4 --target launcher_bench >/dev/null
export QV_BUILD_DIR=$build
export QV_TEST_RUNTIME=$build/runtime/QuveltaTestJRE
export QV_TEST_JARS=$build/tests/java/jars
exec bash tests/sandbox.sh "$build/bench/launcher/launcher_bench" "$@"
