#!/usr/bin/env bash
# Builds and runs the tests under a sanitizer:
#   address: AddressSanitizer and UndefinedBehaviorSanitizer, every test that
#            runs our own code in-process (not the end-to-end ones);
#   thread:  ThreadSanitizer, the tests labelled "threaded".
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?usage: sanitize.sh address|thread}
bash scripts/setup.sh
jobs=$(nproc)
dir=build-$kind
cmake -S . -B "$dir" -DQV_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE="$kind" \
  -DQV_BUILD_RUNTIME=OFF >/dev/null
cmake --build "$dir" -j"$jobs"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The programs end the process with exit() while stage threads still run, by
# design; a thread still running at exit is not a fault here.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0
if [ "$kind" = thread ]; then
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" -L threaded
else
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" -LE e2e
fi
