#!/usr/bin/env bash
# The wrapper against two baselines, measured in one run:
#   1. "just run" start: the packaged wrapper starting an installed
#      hello-world (its component's main class) in-process, against the
#      launcher starting the same class with the same runtime; ratio of the
#      medians (target: at most 1.05).
#   2. first install of the demo application (prepare-only, so no Java code
#      runs after the install), against "xz -dc -T1" of the archives it
#      carries; ratio of the medians (target: at most 1.0, stretch 0.6);
#   3. first install of an online wrapper of the same component, whose
#      runtime comes from nginx on loopback, against "xz -dc -T1" of its
#      component's archive and of the runtime archive (target: at most 1.0).
#   4. what flushing an install to disk costs: the offline first install
#      against the same install with every flush made a no-op (a preload
#      library), in turns; ratio of the medians.
#   5. the benchmark application (bench/app: 1500 classes of its own and
#      Swing's, a window of 750 components shown under a private Xvfb, then
#      exit), packaged by "packager wrap --input": its wrapper "just run"
#      and its launcher start against "java -cp" of the same jar on the same
#      installed runtime, which maps only the runtime's own class-data
#      archive; the wrapper and the launcher map the application's class
#      data made from what its first start loaded (targets: at most 0.75 each).
# Installs print the wrapper's peak resident memory and the cores it may
# use (it decodes on every core).
#   bash bench/wrapper/run.sh [rounds [swing-rounds]]
# QV_BENCH_BUILD names the build folder (default: build).
# Runs in a throwaway home and /tmp in a private mount namespace (as root,
# through tests/sandbox.sh), like the end-to-end tests; nothing reaches the
# machine's own home or /tmp.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${QV_BENCH_BUILD:-$root/build}
work=$build/bench-wrapper
rounds=${1:-101}
swing_rounds=${2:-21}

if [ -z "${QV_BENCH_INNER:-}" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j4 >/dev/null
  cmake --build "$build" -j4 --target qv_bench_app >/dev/null
  packager=$build/packager/packager
  mkdir -p "$work"

  # The signing key and the published runtime archive are made once (the
  # demo's, when it has run).
  key=$build/demo/keys/signing.pem
  archive=$build/demo/server/Quvelta-QuveltaJRE-17-archive.p2.l2
  if [ ! -f "$key" ] || [ ! -f "$archive" ] || [ "$key" -nt "$archive" ]; then
    key=$work/keys/signing.pem
    archive=$work/server/Quvelta-QuveltaJRE-17-archive.p2.l2
    if [ ! -f "$key" ]; then
      mkdir -p "$work/keys"
      "$packager" keygen --private "$key" --public "$work/keys/signing.pub" --bits 2048 >/dev/null
    fi
    if [ ! -f "$archive" ] || [ "$build/tools/runtime/runtime.stamp" -nt "$archive" ]; then
      echo "Publishing the runtime archive (once)..."
      "$packager" publish --runtime "$build/runtime/QuveltaTestJRE" --jre-name QuveltaJRE \
        --version 17 --out "$work/server" --key "$key"
    fi
  fi

  # The hello-world wrapper: a component whose main class is the sample
  # application itself, so both programs run the very same class. Its
  # runtime goes by the launcher's default runtime name.
  hello=$work/hello-component
  rm -rf "$hello"
  mkdir -p "$hello"
  cp "$build/samples/component/lzma64" "$build/samples/component/nativesplash.png" \
    "$build/samples/hello/hello.jar" "$hello/"
  "$packager" launchfile --out "$hello/QuveltaLaunch" --class quvelta.sample.hello.HelloApp \
    --classpath hello.jar --app-name HelloBench
  "$packager" wrap --out "$work/HelloBench.app" --app-name HelloBench --key "$key" \
    --component "$hello" --component-version 1 --runtime "$archive" --runtime-version 17 \
    --app "$build/samples/hello" --app-version 1 --jre-name Mac64JRE
  "$packager" launcher --app-name HelloBench --install-type perm_user --resources \
    --out "$work/HelloBench-launcher.app" >/dev/null

  # The demo wrapper as the demo makes it, with its archives kept.
  rm -rf "$work/archives"
  "$packager" wrap --out "$work/QuveltaSample.app" --app-name QuveltaSample --key "$key" \
    --component "$build/samples/component" --component-version 1 \
    --runtime "$archive" --runtime-version 17 --app "$build/samples/hello" --app-version 1 \
    --jre-name QuveltaJRE --keep-archives "$work/archives"

  # The online wrapper of the same component: its runtime comes from the
  # published folder, served by nginx.
  . "$root/bench/nginx.sh"
  trap stop_nginx EXIT
  start_nginx "$(dirname "$archive")" "$work/nginx"
  rm -rf "$work/online-archives"
  "$packager" wrap --out "$work/QuveltaOnline.app" --app-name QuveltaOnline --key "$key" \
    --component "$build/samples/component" --component-version 1 --jre-name QuveltaJRE \
    --update-url "http://127.0.0.1:$port/" --skip-system-jre --keep-archives "$work/online-archives"

  # The benchmark application, packaged as a user would package it; its
  # runtime (java.desktop and the service modules) is made once, into a
  # cache of the benchmark's own.
  rm -rf "$work/swing-input"
  mkdir -p "$work/swing-input"
  cp "$build/bench/app/swingbench/swingbench.jar" "$work/swing-input/"
  "$packager" wrap --input "$work/swing-input" --main-jar swingbench.jar --app-name SwingBench \
    --app-version 1 --key "$key" --out "$work/SwingBench.app" \
    --runtime-cache "$work/runtime-cache" --quiet >/dev/null
  "$packager" launcher --app-name SwingBench --install-type perm_user --resources \
    --out "$work/SwingBench-launcher.app" >/dev/null

  home=$work/home
  rm -rf "$home"
  mkdir -p "$home"
  bash tests/sandbox.sh --home "$home" \
    env -u DISPLAY QV_BENCH_INNER=1 QV_BENCH_RUNTIME_ARCHIVE="$archive" QV_BENCH_BUILD="$build" \
    bash ${QV_BENCH_TRACE:+-x} "$root/bench/wrapper/run.sh" "$rounds" "$swing_rounds"
  exit
fi

# ---------------------------------------------------------------------------
# Inside the namespace: the home is the throwaway folder.
# ---------------------------------------------------------------------------
home=$(getent passwd "$(id -u)" | cut -d: -f6)
support="$home/Library/Application Support"

. "$root/bench/timing.sh"

# 1. Just-run start against the launcher.
wrapper=$work/HelloBench.app/Contents/MacOS/HelloBench
launcher=$work/HelloBench-launcher.app/Contents/MacOS/launcher
"$wrapper" QVPREPARE_FOR_LAUNCH_ONLY >"$work/install.log" 2>&1 ||
  { echo "install failed, see $work/install.log"; exit 1; }
master="$support/Quvelta-HelloBench"
jar="$master/Quvelta-Quvelta-1-complete/hello.jar"
[ -f "$jar" ] || { echo "no installed component in $master"; exit 1; }
"$wrapper" >/dev/null 2>&1
# The wrapper hands the main class its launch-properties file as the first
# argument; the launcher gets the newest one too, so that both runs do the
# same Java work and only the programs' own start differs.
props=$(ls -t "$master/Quvelta-Quvelta-1-complete"/QVLaunchProperties-* | head -n 1)
"$launcher" -cp "$jar" quvelta.sample.hello.HelloApp "$props" >/dev/null 2>&1
# The two programs take turns at going first.
run_wrapper() { "$wrapper"; }
run_launcher() { "$launcher" -cp "$jar" quvelta.sample.hello.HelloApp "$props"; }
wrapper_times=() launcher_times=()
time_interleaved "$rounds" wrapper_times launcher_times run_wrapper run_launcher
w=$(printf '%s\n' "${wrapper_times[@]}" | median)
l=$(printf '%s\n' "${launcher_times[@]}" | median)
echo "just-run start, $rounds rounds each, interleaved, taking turns at going first:"
echo "  wrapper  median ${w} ms"
echo "  launcher median ${l} ms"
echo "  ratio wrapper/launcher: $(ratio "$w" "$l")   (target <= 1.05)"

# 2. and 3. First installs against xz -dc -T1 of the archives they carry
# or fetch, each install and its baseline in turn.
echo "cores: $(nproc) (the wrapper decodes on every core; the baselines on one)"
# install_round PROGRAM MASTER ARCHIVE...: one install and one xz -dc -T1 of
# the archives; appends to install_times, xz_times, peaks and dumps.
install_round() {
  local program=$1 master=$2 t0 t1 t2
  shift 2
  rm -rf "$master"
  t0=$(now)
  /usr/bin/time -o "$work/install-time.txt" -f "%M" "$program" QVPREPARE_FOR_LAUNCH_ONLY \
    >"$work/install-round.log" 2>&1
  t1=$(now)
  for a in "$@"; do xz -dc -T1 "$a" >/dev/null; done
  t2=$(now)
  [ -d "$master/Quvelta-Quvelta-1-complete" ] ||
    { echo "install failed, see $work/install-round.log"; exit 1; }
  install_times+=("$(millis "$t0" "$t1")")
  xz_times+=("$(millis "$t1" "$t2")")
  peaks+=("$(cat "$work/install-time.txt")")
  # The runtime's class-data archive is checked with a java run, and
  # regenerated with another ("-Xshare:dump") only when refused; each one's
  # length is the delta logged when it ends. In an offline install they run
  # while the application is extracted.
  checks+=("$(awk '/Class-data archive (accepted|refused)/ { print substr($1, 2); exit }' \
    "$work/install-round.log")")
  dumps+=("$(awk '/Appended argument -Xshare:dump/ { f = 1 } f && /Spawn call done/ { print substr($1, 2); exit }' \
    "$work/install-round.log")")
  verdicts+=("$(grep -o 'Class-data archive [a-z]*' "$work/install-round.log" | head -n 1 | cut -d' ' -f3)")
}
report_installs() {
  local i x p d
  i=$(printf '%s\n' "${install_times[@]}" | median)
  x=$(printf '%s\n' "${xz_times[@]}" | median)
  p=$(printf '%s\n' "${peaks[@]}" | sort -n | tail -1)
  d=$(printf '%s\n' "${dumps[@]}" | median)
  echo "  install median ${i} ms, peak $(awk -v k="$p" 'BEGIN { printf "%.0f", k / 1024 }') MiB resident"
  echo "  xz -dc -T1 median ${x} ms ($1)"
  echo "  ratio install/xz -T1: $(ratio "$i" "$x")   ($2)"
  c=$(printf '%s\n' "${checks[@]}" | median)
  echo "  of the install, the runtime's class-data archive check: median ${c:-?} ms ($(printf '%s\n' "${verdicts[@]}" | sort | uniq -c | xargs))"
  echo "  and the java -Xshare:dump run: median ${d:-none} ms"
}
install_rounds=$((rounds < 7 ? rounds : 7))

demo=$work/QuveltaSample.app/Contents/MacOS/QuveltaSample
install_times=() xz_times=() peaks=() dumps=() checks=() verdicts=()
for _ in $(seq "$install_rounds"); do
  install_round "$demo" "$support/Quvelta-QuveltaSample" "$work"/archives/*.p2.l2
done
echo "first install of the demo, offline, $install_rounds rounds each, interleaved:"
report_installs "$(du -ch "$work"/archives/*.p2.l2 | tail -1 | cut -f1) of archives" \
  "target <= 1.0, stretch 0.6"

online=$work/QuveltaOnline.app/Contents/MacOS/QuveltaOnline
install_times=() xz_times=() peaks=() dumps=() checks=() verdicts=()
for _ in $(seq "$install_rounds"); do
  install_round "$online" "$support/Quvelta-QuveltaOnline" "$work"/online-archives/*.p2.l2 \
    "$QV_BENCH_RUNTIME_ARCHIVE"
done
echo "first install online, the runtime from nginx on loopback, $install_rounds rounds each, interleaved:"
report_installs "the component's archive and the runtime archive" "target <= 1.0"

# 4. The offline first install with and without flushing to disk, each
# going first in turns; the file system is synced before each, so neither
# inherits the other's writes.
[ -f "$build/bench/wrapper/libqv_bench_no_flush.so" ] || { echo "missing libqv_bench_no_flush.so"; exit 1; }
# LD_PRELOAD splits its value at blanks: the library goes through a copy in
# the throwaway /tmp, whatever path the checkout has.
noflush=$(mktemp -d /tmp/qv-bench.XXXXXX)/libqv_bench_no_flush.so
cp "$build/bench/wrapper/libqv_bench_no_flush.so" "$noflush"
flush_times=() noflush_times=()
demo_master="$support/Quvelta-QuveltaSample"
# flush_install ARRAY COMMAND...: one timed install run through COMMAND.
flush_install() {
  local times=$1
  shift
  rm -rf "$demo_master"
  sync
  time_run "$times" "$@" "$demo" QVPREPARE_FOR_LAUNCH_ONLY
  [ -d "$demo_master/Quvelta-Quvelta-1-complete" ] || { echo "install failed"; exit 1; }
}
for round in $(seq "$install_rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    flush_install flush_times env
    flush_install noflush_times env LD_PRELOAD="$noflush"
  else
    flush_install noflush_times env LD_PRELOAD="$noflush"
    flush_install flush_times env
  fi
done
f=$(printf '%s\n' "${flush_times[@]}" | median)
n=$(printf '%s\n' "${noflush_times[@]}" | median)
echo "first install of the demo with and without flushing to disk, $install_rounds rounds each:"
echo "  flushed median ${f} ms, not flushed median ${n} ms"
echo "  ratio flushed/not flushed: $(ratio "$f" "$n")   (the cost of a durable install)"

# 5. The benchmark application on a private X server: the wrapper's "just
# run" and the launcher's start against java -cp of the same jar, the three
# taking turns at going first.
# Xvfb picks a free display number itself: the abstract socket names of X
# servers are shared beyond this mount namespace.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/xvfb-display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$work/xvfb-display" ] && break; sleep 0.1; done
[ -s "$work/xvfb-display" ] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=:$(head -n 1 "$work/xvfb-display")
swing=$work/SwingBench.app/Contents/MacOS/SwingBench
swing_launcher=$work/SwingBench-launcher.app/Contents/MacOS/launcher
swing_master="$support/Quvelta-SwingBench"
rm -rf "$swing_master"
# The install, and the first start, which records the classes it loads.
"$swing" >"$work/swing-install.log" 2>&1 || { echo "install failed, see $work/swing-install.log"; exit 1; }
swing_jar="$swing_master/Quvelta-SwingBench-1-complete/swingbench.jar"
swing_java="$swing_master/Quvelta-Mac64JRE-17-complete/bin/java"
[ -f "$swing_jar" ] && [ -x "$swing_java" ] || { echo "no installed SwingBench in $swing_master"; exit 1; }
# The second start has the class data made from what the first loaded, in
# the background; the third, once that dump has ended, finishes it and uses it.
"$swing" >"$work/swing-run.log" 2>&1 || { echo "just run failed, see $work/swing-run.log"; exit 1; }
for lock in "$swing_master"/QVClassData/*.lock; do [ ! -e "$lock" ] || flock "$lock" true; done
"$swing" >"$work/swing-run.log" 2>&1 || { echo "just run failed, see $work/swing-run.log"; exit 1; }
grep -q "^shown: " "$work/swing-run.log" || { echo "the window was not shown, see $work/swing-run.log"; exit 1; }
run_swing_wrapper() { time_run swing_wrapper_times "$swing"; }
run_swing_launcher() {
  time_run swing_launcher_times "$swing_launcher" -cp "$swing_jar" bench.SwingBench
}
run_swing_java() { time_run swing_java_times "$swing_java" -cp "$swing_jar" bench.SwingBench; }
run_swing_java
run_swing_launcher
swing_wrapper_times=() swing_launcher_times=() swing_java_times=()
for round in $(seq "$swing_rounds"); do
  case $((round % 3)) in
    1) run_swing_wrapper; run_swing_launcher; run_swing_java ;;
    2) run_swing_launcher; run_swing_java; run_swing_wrapper ;;
    0) run_swing_java; run_swing_wrapper; run_swing_launcher ;;
  esac
done
sw=$(printf '%s\n' "${swing_wrapper_times[@]}" | median)
sl=$(printf '%s\n' "${swing_launcher_times[@]}" | median)
sj=$(printf '%s\n' "${swing_java_times[@]}" | median)
echo "benchmark application ($(grep -m1 '^shown: ' "$work/swing-run.log" | cut -d' ' -f2-)),"
echo "  $swing_rounds rounds each, interleaved, taking turns at going first, on $(nproc) cores:"
echo "  wrapper just run median ${sw} ms"
echo "  launcher         median ${sl} ms"
echo "  java -cp         median ${sj} ms"
echo "  ratio wrapper/java -cp:  $(ratio "$sw" "$sj")   (target <= 0.75)"
echo "  ratio launcher/java -cp: $(ratio "$sl" "$sj")   (target <= 0.75)"
