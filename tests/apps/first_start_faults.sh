#!/usr/bin/env bash
# first_start_faults.sh [RUNS] [CPUS]   (QV_STRESS: stress-ng's workers)
#
# How often jEdit's own code throws at a first start under load, started by
# `java -cp` of its jar and from its bundle, turn about: RUNS first starts of
# each (default 20) on CPUS cores (default 2, as CI has) that stress-ng keeps
# busy (QV_STRESS, default twice as many CPU workers), each start with a new home (the bundle's
# in tests/sandbox.sh, so it installs each time), watched as the end-to-end
# test watches it: up to 90 s for the main window, then 5 s more. Prints one
# line per start and the count of each exception that the output names.
# Needs a build (QV_BUILD_DIR, default ./build), jedit, xvfb, xdotool and
# stress-ng; runs as root (the sandbox).
set -euo pipefail
runs=${1:-20}
cpus=${2:-2}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QV_BUILD_DIR:-$root/build}
jdk=/usr/lib/jvm/java-17-openjdk-amd64
work=$(mktemp -d)
display=:$((100 + RANDOM % 500))
cores=0-$((cpus - 1))
cleanup() {
  [ -n "${stress:-}" ] && kill "$stress" 2>/dev/null || true
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
mkdir -p "$work/input"
cp -rL /usr/share/jedit/{jedit.jar,modes,keymaps,macros,properties,startup,doc} "$work/input/"
echo "jEdit opens what it is given" >"$work/notes.txt"
(cd "$work" && "$build/packager/packager" keygen --private app.key --public app.pub --bits 2048 &&
  "$build/packager/packager" wrap --input input --main-jar jedit.jar --app-name jEdit \
    --app-version 1 --key app.key --out dist/jEdit.app --java-option=-Xmx256m \
    --runtime-cache "$work/cache" --quiet) >/dev/null

# Runs "$@" and watches it as the test does; its output goes to $out.
watch() {
  local out=$1
  shift
  DISPLAY=$display setsid taskset -c "$cores" "$@" >"$out" 2>&1 &
  local pid=$! seen=no
  for _ in $(seq 360); do
    if DISPLAY=$display xdotool search --onlyvisible --name '^jEdit - notes\.txt' >/dev/null 2>&1; then
      seen=yes
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.25
  done
  [ $seen = yes ] && sleep 5
  kill -TERM -- -"$pid" 2>/dev/null || true
  sleep 2
  kill -KILL -- -"$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$seen"
}

# shellcheck disable=SC2086
taskset -c "$cores" stress-ng ${QV_STRESS:---cpu $((2 * cpus))} --quiet &
stress=$!
for i in $(seq "$runs"); do
  for kind in java bundle; do
    out="$work/$kind-$i.out"
    if [ $kind = java ]; then
      home="$work/home-$i"
      mkdir -p "$home"
      # Java takes its home from the user database, not from $HOME.
      seen=$(HOME=$home watch "$out" "$jdk/bin/java" -Duser.home="$home" -Xmx256m \
        --add-opens=java.desktop/sun.awt=ALL-UNNAMED -cp "$work/input/jedit.jar" \
        org.gjt.sp.jedit.jEdit "$work/notes.txt")
    else
      seen=$(watch "$out" bash "$root/tests/sandbox.sh" --keep "$work" \
        "$work/dist/jEdit.app/Contents/MacOS/jEdit" "$work/notes.txt")
    fi
    thrown=$(grep -oE '^(Exception in thread "[^"]*" )?[a-z][a-zA-Z0-9_.]*\.[A-Z][A-Za-z0-9_$]*(Exception|Error)' "$out" |
      sed -E 's/^Exception in thread "[^"]*" //' | sort -u | tr '\n' ' ' || true)
    echo "$kind $i window=$seen thrown: ${thrown:-none}"
  done
done | tee "$work/starts.txt"
echo "--- exceptions per kind of start ($runs each, $cpus cores under stress-ng ${QV_STRESS:---cpu $((2 * cpus))})"
for kind in java bundle; do
  printf '%s: ' "$kind"
  grep "^$kind " "$work/starts.txt" | sed 's/.*thrown: //' | tr ' ' '\n' | grep -v '^none$' |
    grep . | sort | uniq -c | tr '\n' ';' || true
  echo
done
