#!/usr/bin/env bash
# Later starts of real applications to their window: jEdit and JOSM as
# Debian installs them, each packaged with one "packager wrap" as its user
# would, installed by a first start, its application class data made, and
# then timed from exec to its top-level window mapped with its title (X
# events on a private Xvfb, bench/apps/window_time.c), then ended, for:
#   - the bundle's wrapper ("just run");
#   - the application's launcher (packager launcher);
#   - java -cp of the same installed jars on the same installed runtime with
#     the same JVM options (the baseline), which maps only the runtime's own
#     class-data archive.
# The three take turns at going first; medians, spreads and ratios against
# java -cp per application, of the medians and the median of each round's
# ratio (target: at most 0.75 each).
#   bash bench/apps/run.sh [rounds]        (default 11)
# QV_BENCH_BUILD names the build folder (default: build). As root: the runs
# are in a throwaway home and /tmp (tests/sandbox.sh), JOSM's in a mount
# namespace where Debian's /usr/share/java is hidden, as on a machine that
# never had those jars (its manifest names them by absolute path).
# JOSM rather than Freeplane: its five jars are all on the class path, so
# the class data covers the application's own classes; Freeplane's class
# path is two jars and its bundles load through OSGi's class loaders.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${QV_BENCH_BUILD:-$root/build}
work=$build/bench-apps
rounds=${1:-11}
apps=(jEdit JOSM)

# hide_java PROGRAM [ARG...]: runs it with /usr/share/java hidden behind an
# empty folder, in a mount namespace of its own.
hide_java() {
  unshare -m --propagation private \
    bash -c 'mount -t tmpfs -o ro tmpfs /usr/share/java && exec "$@"' hide_java "$@"
}

if [ -z "${QV_BENCH_INNER:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "run as root (tests/sandbox.sh needs it)"; exit 1; }
  for need in /usr/share/jedit/jedit.jar /usr/share/josm/josm.jar; do
    [ -f "$need" ] || { echo "missing $need: bash scripts/setup.sh"; exit 1; }
  done
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j4 --target packager wrapper launcher qv_bench_window_time >/dev/null
  cmake --build "$build" -j4 >/dev/null
  packager=$build/packager/packager
  mkdir -p "$work"
  if [ ! -f "$work/keys/app.key" ]; then
    mkdir -p "$work/keys"
    "$packager" keygen --private "$work/keys/app.key" --public "$work/keys/app.pub" \
      --bits 2048 >/dev/null
  fi

  # jEdit as tests/apps/jedit_e2e_test.cpp packages it.
  rm -rf "$work/jEdit-input"
  mkdir -p "$work/jEdit-input"
  cp -rL /usr/share/jedit/{jedit.jar,modes,keymaps,macros,properties,startup,doc} \
    "$work/jEdit-input/"
  "$packager" wrap --input "$work/jEdit-input" --main-jar jedit.jar --app-name jEdit \
    --app-version 1 --key "$work/keys/app.key" --out "$work/jEdit.app" \
    --java-option=-Xmx256m --runtime-cache "$work/runtime-cache" --quiet >/dev/null

  # JOSM as tests/apps/josm_e2e_test.cpp packages it: its library jars in
  # lib/, xz.jar through commons-compress.jar's Class-Path.
  rm -rf "$work/JOSM-input"
  mkdir -p "$work/JOSM-input/lib"
  cp -L /usr/share/josm/josm.jar "$work/JOSM-input/"
  class_path=josm.jar
  for jar in commons-compress.jar xz.jar gettext-commons.jar jmapviewer.jar; do
    cp -L "/usr/share/java/$jar" "$work/JOSM-input/lib/"
    [ "$jar" = xz.jar ] || class_path+=":lib/$jar"
  done
  # Its manifest's absolute Class-Path entries name the hidden jars: the
  # packager's warnings about them go to the log.
  hide_java "$packager" wrap --input "$work/JOSM-input" --main-jar josm.jar --app-name JOSM \
    --app-version 1 --key "$work/keys/app.key" --out "$work/JOSM.app" --class-path "$class_path" \
    --java-option=-Djosm.restart=true --java-option=-Djava.net.useSystemProxies=true \
    --java-option=-Xmx1g --runtime-cache "$work/runtime-cache" --quiet >"$work/JOSM-wrap.log" 2>&1 ||
    { cat "$work/JOSM-wrap.log"; exit 1; }

  for app in "${apps[@]}"; do
    "$packager" launcher --app-name "$app" --install-type perm_user --resources \
      --out "$work/$app-launcher.app" >/dev/null
  done

  home=$work/home
  rm -rf "$home"
  mkdir -p "$home"
  hide_java bash tests/sandbox.sh --home "$home" \
    env -u DISPLAY QV_BENCH_INNER=1 QV_BENCH_BUILD="$build" \
    bash ${QV_BENCH_TRACE:+-x} "$root/bench/apps/run.sh" "$rounds"
  exit
fi

# ---------------------------------------------------------------------------
# Inside the namespace: the home is the throwaway folder.
# ---------------------------------------------------------------------------
home=$(getent passwd "$(id -u)" | cut -d: -f6)
support="$home/Library/Application Support"
window_time=$build/bench/apps/qv_bench_window_time
. "$root/bench/timing.sh"

# Xvfb picks a free display number itself: the abstract socket names of X
# servers are shared beyond this mount namespace.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/xvfb-display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$work/xvfb-display" ] && break; sleep 0.1; done
[ -s "$work/xvfb-display" ] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=:$(head -n 1 "$work/xvfb-display")

echo "jEdit opens what it is given" >"$work/notes.txt"
declare -A title args
title[jEdit]='^jEdit - notes\.txt'
args[jEdit]=$work/notes.txt
# The sandbox has no network; JOSM is told so (else it reports network
# errors in a dialog).
title[JOSM]='^Java OpenStreetMap Editor'
args[JOSM]=--offline=all

# start APP LOG PROGRAM [ARG...]: one start to APP's window, its output
# appended to LOG; prints the milliseconds, fails when no window came.
start() {
  local app=$1 log=$2
  shift 2
  echo "=== $*" >>"$log"
  "$window_time" "${title[$app]}" 120 "$log" "$@" ||
    { echo "no window of $app, see $log" >&2; return 1; }
}

# wait_dumps MASTER: waits, at most 15 minutes, until no class-data dump of
# the master folder runs (each holds its key's lock until it ends).
wait_dumps() {
  local lock
  for lock in "$1"/QVClassData/*.lock; do
    [ -e "$lock" ] || continue
    timeout 900 flock "$lock" true || { echo "a class-data dump still runs after 15 minutes"; exit 1; }
  done
}

# mapped LOG: whether the last start in LOG was given an archive.
mapped() {
  awk '/^=== / { m = 0 } /JVM Argument [0-9]+ = -XX:SharedArchiveFile=/ { m = 1 } END { exit !m }' "$1"
}

echo "cores: $(nproc), load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
for app in "${apps[@]}"; do
  master="$support/Quvelta-$app"
  wrapper=$work/$app.app/Contents/MacOS/$app
  launcher=$work/$app-launcher.app/Contents/MacOS/launcher
  log=$work/$app-setup.log
  : >"$log"
  # The first start installs and records the classes it loads; the next
  # has the archive made from that list in the background; a start after
  # that dump has ended finishes it and maps it.
  start "$app" "$log" "$wrapper" "${args[$app]}" >/dev/null
  for _ in 1 2 3 4; do
    wait_dumps "$master"
    start "$app" "$log" "$wrapper" "${args[$app]}" >/dev/null
    if mapped "$log"; then break; fi
  done
  mapped "$log" || { echo "$app: no class-data archive after four later starts, see $log"; exit 1; }
  # What the wrapper gave the JVM, for the launcher and java -cp: the
  # application's options (not the class data's, not the launch's own
  # properties), its class path as the application reads it, its runtime.
  options=()
  while IFS= read -r option; do options+=("$option"); done < <(
    awk '/^=== / { delete o; n = 0 }
         match($0, /JVM Argument [0-9]+ = /) { o[n++] = substr($0, RSTART + RLENGTH) }
         END { for (i = 0; i < n; i++) print o[i] }' "$log" |
      grep -v -e '^-XX:SharedArchiveFile=' -e '^-Xlog:cds' -e '^-Dsun.java.command=' -e '^-Dquvelta\.')
  class_path=$(grep -o 'The application reads java.class.path=.*' "$log" | tail -n 1 | cut -d= -f2-)
  [ -n "$class_path" ] || { echo "$app: no class path in $log"; exit 1; }
  main=$(unzip -p "${class_path%%:*}" META-INF/MANIFEST.MF | tr -d '\r' |
    awk 'tolower($1) == "main-class:" { print $2 }')
  java=$(ls -d "$master"/Quvelta-Mac64JRE-*-complete | tail -n 1)/bin/java
  [ -x "$java" ] || { echo "$app: no installed runtime in $master"; exit 1; }
  # The launcher's own first start, should its class data differ.
  llog=$work/$app-launcher-setup.log
  : >"$llog"
  for _ in 1 2 3 4; do
    start "$app" "$llog" "$launcher" "${options[@]}" -cp "$class_path" "$main" "${args[$app]}" >/dev/null
    wait_dumps "$master"
  done
  start "$app" "$llog" "$java" "${options[@]}" -cp "$class_path" "$main" "${args[$app]}" >/dev/null

  for kind in wrapper launcher java; do : >"$work/$app-$kind.log"; done
  w=() l=() j=()
  run_w() { w+=("$(start "$app" "$work/$app-wrapper.log" "$wrapper" "${args[$app]}")"); }
  run_l() {
    l+=("$(start "$app" "$work/$app-launcher.log" "$launcher" "${options[@]}" -cp "$class_path" \
      "$main" "${args[$app]}")")
  }
  run_j() {
    j+=("$(start "$app" "$work/$app-java.log" "$java" "${options[@]}" -cp "$class_path" \
      "$main" "${args[$app]}")")
  }
  for round in $(seq "$rounds"); do
    case $((round % 3)) in
      1) run_w; run_l; run_j ;;
      2) run_l; run_j; run_w ;;
      0) run_j; run_w; run_l ;;
    esac
  done
  served() { grep -c 'JVM Argument [0-9]* = -XX:SharedArchiveFile=' "$1" || true; }
  # The ratio of each round's pair (the machine's speed drifts between
  # rounds, not within one), and its median.
  paired() {
    local -n a=$1 b=$2
    local i
    for i in "${!a[@]}"; do ratio "${a[$i]}" "${b[$i]}"; echo; done | median
  }
  spread() { printf '%s\n' "$@" | sort -n | awk 'NR == 1 { a = $1 } { b = $1 } END { printf "%s-%s", a, b }'; }
  mw=$(printf '%s\n' "${w[@]}" | median)
  ml=$(printf '%s\n' "${l[@]}" | median)
  mj=$(printf '%s\n' "${j[@]}" | median)
  echo "$app (${#w[@]} rounds, interleaved, taking turns at going first; java options: ${options[*]}):"
  echo "  wrapper just run median ${mw} ms (spread $(spread "${w[@]}"); class data given at $(served "$work/$app-wrapper.log") of ${#w[@]})"
  echo "  launcher         median ${ml} ms (spread $(spread "${l[@]}"); class data given at $(served "$work/$app-launcher.log") of ${#l[@]})"
  echo "  java -cp         median ${mj} ms (spread $(spread "${j[@]}"))"
  echo "  ratio wrapper/java -cp:  $(ratio "$mw" "$mj") (medians), $(paired w j) (median of the rounds' ratios)   (target <= 0.75)"
  echo "  ratio launcher/java -cp: $(ratio "$ml" "$mj") (medians), $(paired l j) (median of the rounds' ratios)   (target <= 0.75)"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
