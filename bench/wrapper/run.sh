#!/usr/bin/env bash
# The wrapper against two baselines, measured in one run:
#   1. "just run" start: the packaged wrapper starting an installed
#      hello-world (its component's main class) in-process, against the
#      launcher starting the same class with the same runtime; ratio of the
#      medians (target: at most 1.05).
#   2. first install of the demo application (prepare-only, so no Java code
#      runs after the install), against "xz -dc" of the archives it carries;
#      ratio of the medians (target: at most 1.2).
#   bash bench/wrapper/run.sh [rounds]
# Runs in a throwaway home and /tmp in a private mount namespace (as root,
# through tests/sandbox.sh), like the end-to-end tests; nothing reaches the
# machine's own home or /tmp.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$root/build
work=$build/bench-wrapper
rounds=${1:-101}

if [ -z "${QV_BENCH_INNER:-}" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j4 >/dev/null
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

  home=$work/home
  rm -rf "$home"
  mkdir -p "$home"
  exec bash tests/sandbox.sh --home "$home" \
    env -u DISPLAY QV_BENCH_INNER=1 bash "$root/bench/wrapper/run.sh" "$rounds"
fi

# ---------------------------------------------------------------------------
# Inside the namespace: the home is the throwaway folder.
# ---------------------------------------------------------------------------
home=$(getent passwd "$(id -u)" | cut -d: -f6)
support="$home/Library/Application Support"

now() { date +%s%N; }
millis() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) / 1000000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
median() { sort -n | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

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
# Times one run of the command after the array name into that array.
time_run() {
  local -n into=$1
  shift
  local t0 t1
  t0=$(now)
  "$@" >/dev/null 2>&1
  t1=$(now)
  into+=("$(millis "$t0" "$t1")")
}

# The two programs take turns at going first: whichever goes first in a
# round runs about 2 ms slower on a virtual machine, and a fixed order would
# charge that to one program only.
wrapper_times=() launcher_times=()
for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    time_run wrapper_times "$wrapper"
    time_run launcher_times "$launcher" -cp "$jar" quvelta.sample.hello.HelloApp "$props"
  else
    time_run launcher_times "$launcher" -cp "$jar" quvelta.sample.hello.HelloApp "$props"
    time_run wrapper_times "$wrapper"
  fi
done
w=$(printf '%s\n' "${wrapper_times[@]}" | median)
l=$(printf '%s\n' "${launcher_times[@]}" | median)
echo "just-run start, $rounds rounds each, interleaved, taking turns at going first:"
echo "  wrapper  median ${w} ms"
echo "  launcher median ${l} ms"
echo "  ratio wrapper/launcher: $(ratio "$w" "$l")   (target <= 1.05)"

# 2. First install against xz -dc of the archives.
demo=$work/QuveltaSample.app/Contents/MacOS/QuveltaSample
demo_master="$support/Quvelta-QuveltaSample"
install_rounds=$((rounds < 7 ? rounds : 7))
install_times=() xz_times=() nojsa_times=()
for _ in $(seq "$install_rounds"); do
  rm -rf "$demo_master"
  t0=$(now)
  "$demo" QVPREPARE_FOR_LAUNCH_ONLY >"$work/demo-install.log" 2>&1
  t1=$(now)
  for a in "$work"/archives/*.p2.l2; do xz -dc "$a" >/dev/null; done
  t2=$(now)
  [ -d "$demo_master/Quvelta-QuveltaSample-1-complete" ] ||
    { echo "demo install failed, see $work/demo-install.log"; exit 1; }
  install_times+=("$(millis "$t0" "$t1")")
  xz_times+=("$(millis "$t1" "$t2")")
  # The install flow regenerates the runtime's class-data archive with a
  # java run ("-Xshare:dump"); its share is the delta logged when it ends.
  jsa=$(awk '/Regenerating jsa/ { f = 1 } f && /Spawn call done/ { print substr($1, 2); exit }' \
    "$work/demo-install.log")
  nojsa_times+=("$(awk -v t="${install_times[-1]}" -v j="${jsa:-0}" 'BEGIN { printf "%.1f", t - j }')")
done
i=$(printf '%s\n' "${install_times[@]}" | median)
x=$(printf '%s\n' "${xz_times[@]}" | median)
echo "first install of the demo, $install_rounds rounds each, interleaved:"
echo "  install median ${i} ms ($(du -sh "$demo_master" | cut -f1) installed)"
echo "  xz -dc  median ${x} ms ($(du -ch "$work"/archives/*.p2.l2 | tail -1 | cut -f1) of archives)"
echo "  ratio install/xz: $(ratio "$i" "$x")   (target <= 1.2)"
n=$(printf '%s\n' "${nojsa_times[@]}" | median)
echo "  install without the java -Xshare:dump run: median ${n} ms, ratio $(ratio "$n" "$x")"
