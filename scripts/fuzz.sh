#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang-14 under AddressSanitizer
# and UndefinedBehaviorSanitizer (build-fuzz/), makes their seed corpora with
# the project's own writers, and runs every harness for SECONDS (default 60)
# on its corpus, QV_FUZZ_JOBS (default 4) at a time. Inputs found to add
# coverage are kept in build-fuzz/fuzz-corpus/<harness>/ for the next run;
# a crash, a timeout or running out of memory leaves its input in
# build-fuzz/fuzz-crashes/ and fails the script.
#   bash scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${QV_FUZZ_JOBS:-4}
bash scripts/setup.sh
dir=build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_SANITIZE=fuzz -DQV_BUILD_RUNTIME=OFF >/dev/null
cmake --build "$dir" -j8 --target fuzz_all
cd "$dir"
rm -rf fuzz-seeds fuzz-logs
mkdir -p fuzz-corpus fuzz-crashes fuzz-logs
./fuzz/make_seeds fuzz-seeds

harnesses=(tail params fields unarchiver unarchiver_key lzma launch_file lso helpers
           launcher_args png url_lines release key_records downloader start_trial delta)
# Leaks are not looked for: stage threads of the pipelines are detached by
# design and may still hold their buffers when an input's run ends.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run() {
  local h=$1
  mkdir -p "fuzz-corpus/$h"
  # The programs' own log lines (standard output) are dropped, and the
  # downloader's system log lines (standard error) too: it writes several for
  # every input. The fuzzer's own lines and the sanitizers' reports stay. A
  # hang shows as a timeout (10 s for one input), a runaway allocation as
  # out-of-memory (1 GiB in all, 256 MiB at once).
  local mask=1
  if [ "$h" = downloader ]; then mask=3; fi
  if "./fuzz/${h}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
      -malloc_limit_mb=256 -close_fd_mask="$mask" -print_final_stats=1 \
      -artifact_prefix="fuzz-crashes/$h-" \
      "fuzz-corpus/$h" "fuzz-seeds/$h" >"fuzz-logs/$h.log" 2>&1; then
    echo "ok" >"fuzz-logs/$h.result"
  else
    echo "FAILED" >"fuzz-logs/$h.result"
  fi
}

running=0
for h in "${harnesses[@]}"; do
  run "$h" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
printf '%-15s %-7s %12s %8s %8s\n' harness result executions cov ft
for h in "${harnesses[@]}"; do
  log=fuzz-logs/$h.log
  result=$(cat "fuzz-logs/$h.result")
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  # The last progress line; a harness's own standard error output may stand
  # in front of it on the same line.
  last=$(grep -ao 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || true)
  cov=$(echo "$last" | grep -o 'cov: [0-9]*' | grep -o '[0-9]*' || echo 0)
  ft=$(echo "$last" | grep -o 'ft: [0-9]*' | grep -o '[0-9]*' || echo 0)
  printf '%-15s %-7s %12s %8s %8s\n' "$h" "$result" "${execs:-0}" "${cov:-0}" "${ft:-0}"
  if [ "$result" != ok ]; then
    status=1
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -5 | sed 's/^/    /' || true
  fi
done
exit $status
