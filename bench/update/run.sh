#!/usr/bin/env bash
# Updates, measured in one run:
#   1. "just run" of an installed hello-world bundle whose update server
#      does not answer, against the launcher starting the same class with
#      the same runtime; ratio of the medians (target: at most 1.05). Two
#      servers: a port that accepts and never answers, and a blackholed
#      address (no answer to the connection at all); a bundle without an
#      update server is timed beside them for reference.
#   2. the time from a start of an installed version 1 to version 2
#      installed (its updater done: release file and archive fetched from
#      nginx on loopback, checked, extracted and flushed), against
#      "xz -dc -T1" of version 2's archive; ratio of the medians. The
#      application is a hello-world with 20 MB of data beside its jar.
#   bash bench/update/run.sh [rounds [install-rounds]]
# QV_BENCH_BUILD names the build folder (default: build).
# Runs in a network namespace of its own (only loopback, and a route that
# swallows what is sent to 10.9.9.0/24) and, through tests/sandbox.sh, in a
# throwaway home and /tmp, like the end-to-end tests.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${QV_BENCH_BUILD:-$root/build}
work=$build/bench-update
rounds=${1:-41}
install_rounds=${2:-11}
blackhole=10.9.9.2

if [ -z "${QV_BENCH_INNER:-}" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j4 >/dev/null
  packager=$build/packager/packager
  rm -rf "$work"
  mkdir -p "$work/keys"
  key=$work/keys/app.key
  "$packager" keygen --private "$key" --public "$work/keys/app.pub" --bits 2048 >/dev/null

  # 1. Hello-world bundles whose component's main class is the sample
  # application itself, so that the wrapper and the launcher run the very
  # same class; the runtime goes by the launcher's default name.
  hello=$work/hello-component
  mkdir -p "$hello"
  cp "$build/samples/component/lzma64" "$build/samples/component/nativesplash.png" \
    "$build/samples/hello/hello.jar" "$hello/"
  "$packager" launchfile --out "$hello/QuveltaLaunch" --class quvelta.sample.hello.HelloApp \
    --classpath hello.jar --app-name HelloBench
  runtime_archive=$work/runtime.p2.l2
  "$packager" archive --private "$key" --preset 0 --quiet --out "$runtime_archive" \
    "$build/runtime/QuveltaTestJRE" >/dev/null
  silent_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  for bundle in Hang:"http://127.0.0.1:$silent_port/" Hole:"http://$blackhole/" None:; do
    name=Hello${bundle%%:*} url=${bundle#*:}
    "$packager" wrap --out "$work/$name.app" --app-name "$name" --key "$key" \
      --component "$hello" --component-version 1 --runtime "$runtime_archive" \
      --runtime-version 17 --app "$build/samples/hello" --app-version 1 --jre-name Mac64JRE \
      ${url:+--update-url "$url"} >/dev/null 2>&1
    "$packager" launcher --app-name "$name" --install-type perm_user --resources \
      --out "$work/$name-launcher.app" >/dev/null
  done

  # 2. An application published as version 1 and 2 (inside, where the
  # site is served), and a bundle of version 1 that updates from it.
  mkdir -p "$work/app/libs" "$work/site"
  cat >"$work/app/Hello.java" <<'JAVA'
public class Hello {
  public static void main(String[] args) {
    for (String a : args) System.out.println("running=" + a);
  }
}
JAVA
  jdk=/usr/lib/jvm/java-17-openjdk-amd64/bin
  "$jdk/javac" -d "$work/app/classes" "$work/app/Hello.java"
  "$jdk/jar" --create --file "$work/app/libs/hello.jar" --main-class Hello -C "$work/app/classes" .
  # Data of the size and kind an application carries: the runtime's own
  # module image, 20 MB.
  mkdir -p "$work/app/libs/data"
  cp "$build/runtime/QuveltaTestJRE/Contents/Home/lib/modules" "$work/app/libs/data/modules.bin"

  home=$work/home
  mkdir -p "$home"
  unshare --net sh -c '
    ip link set lo up && ip route add 10.9.9.0/24 dev lo && exec "$@"' sh \
    bash tests/sandbox.sh --home "$home" \
    env -u DISPLAY QV_BENCH_INNER=1 QV_BENCH_BUILD="$build" QV_BENCH_SILENT_PORT="$silent_port" \
    QV_BENCH_KEY="$key" \
    bash ${QV_BENCH_TRACE:+-x} "$root/bench/update/run.sh" "$rounds" "$install_rounds"
  exit
fi

# ---------------------------------------------------------------------------
# Inside the namespaces: the home is the throwaway folder.
# ---------------------------------------------------------------------------
home=$(getent passwd "$(id -u)" | cut -d: -f6)
support="$home/Library/Application Support"
packager=$build/packager/packager

. "$root/bench/timing.sh"
# The number of updaters that ended in a master folder.
updaters_done() { grep -c '\[Update\] Updater done' "$1/logs/Updater.log" 2>/dev/null || true; }

# A server that accepts every connection and never answers (nor closes).
python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(1024)
held = []
while True:
    held.append(s.accept())
' "$QV_BENCH_SILENT_PORT" &
silent=$!
. "$root/bench/nginx.sh"
trap 'kill $silent 2>/dev/null || true; stop_nginx' EXIT

echo "cores: $(nproc)"

# 1. Just run against the launcher, each bundle taking its turn.
declare -A jar props
for name in HelloHang HelloHole HelloNone; do
  wrapper=$work/$name.app/Contents/MacOS/$name
  "$wrapper" >"$work/$name-install.log" 2>&1 || { echo "install failed, see $work/$name-install.log"; exit 1; }
  master="$support/Quvelta-$name"
  jar[$name]="$master/Quvelta-Quvelta-1-complete/hello.jar"
  [ -f "${jar[$name]}" ] || { echo "no installed component in $master"; exit 1; }
  "$wrapper" >/dev/null 2>&1
  # The launcher gets the newest launch-properties file as the wrapper hands
  # it to the main class, so that both runs do the same Java work.
  props[$name]=$(ls -t "$master/Quvelta-Quvelta-1-complete"/QVLaunchProperties-* | head -n 1)
done
for name in HelloHang HelloHole HelloNone; do
  wrapper=$work/$name.app/Contents/MacOS/$name
  launcher=$work/$name-launcher.app/Contents/MacOS/launcher
  run_wrapper() { "$wrapper"; }
  run_launcher() { "$launcher" -cp "${jar[$name]}" quvelta.sample.hello.HelloApp "${props[$name]}"; }
  wrapper_times=() launcher_times=()
  time_interleaved "$rounds" wrapper_times launcher_times run_wrapper run_launcher
  w=$(printf '%s\n' "${wrapper_times[@]}" | median)
  l=$(printf '%s\n' "${launcher_times[@]}" | median)
  case $name in
    HelloHang) what="update server accepts and never answers" ;;
    HelloHole) what="update server blackholed ($blackhole)" ;;
    HelloNone) what="no update server (reference)" ;;
  esac
  echo "just run, $what, $rounds rounds each, interleaved:"
  echo "  wrapper median ${w} ms, launcher median ${l} ms"
  echo "  ratio wrapper/launcher: $(ratio "$w" "$l")   (target <= 1.05)"
done
# Every start left an updater waiting on its server; none has ended early.
for name in HelloHang HelloHole; do
  echo "  $name: updaters ended so far $(updaters_done "$support/Quvelta-$name") of $((rounds + 2))"
done

# 2. From a start to the new version installed, against xz -dc -T1 of its
# archive. Each round starts from the same installed version 1, checked
# once; version 2 is published before the rounds.
start_nginx "$work/site" "$work/nginx"
# publish_app N [packager options]: version N into the site.
publish_app() {
  local version=$1
  shift
  "$packager" "$@" --input "$work/app/libs" --main-jar hello.jar --app-name HelloUpdate \
    --key "$QV_BENCH_KEY" --app-version "$version" --arguments "v$version" \
    --runtime-cache "$work/runtime-cache" --quiet >/dev/null 2>&1
}
publish_app 1 publish --out "$work/site"
publish_app 1 wrap --out "$work/HelloUpdate.app" --update-url "http://127.0.0.1:$port/"
bundle=$work/HelloUpdate.app/Contents/MacOS/HelloUpdate
master="$support/Quvelta-HelloUpdate"
"$bundle" >"$work/update-install.log" 2>&1 || { echo "install failed, see $work/update-install.log"; exit 1; }
for _ in $(seq 600); do [ "$(updaters_done "$master")" -ge 1 ] && break; sleep 0.05; done
snapshot=$work/installed-1
rm -rf "$snapshot"
cp -a "$master" "$snapshot"
publish_app 2 publish --out "$work/site"
archive=$work/site/Quvelta-HelloUpdate-2-archive.p2.l2
update_times=() xz_times=()
for round in $(seq "$install_rounds"); do
  rm -rf "$master"
  cp -a "$snapshot" "$master"
  sync
  t0=$(now)
  "$bundle" >"$work/update-round.log" 2>&1
  while [ "$(updaters_done "$master")" -lt 2 ]; do
    [ $(($(now) - t0)) -lt 120000000000 ] || { echo "no update, see $master/logs/Updater.log"; exit 1; }
    sleep 0.002
  done
  t1=$(now)
  [ -d "$master/Quvelta-HelloUpdate-2-complete" ] || { echo "version 2 not installed, see $master/logs/Updater.log"; exit 1; }
  xz -dc -T1 "$archive" >/dev/null
  t2=$(now)
  update_times+=("$(millis "$t0" "$t1")")
  xz_times+=("$(millis "$t1" "$t2")")
done
u=$(printf '%s\n' "${update_times[@]}" | median)
x=$(printf '%s\n' "${xz_times[@]}" | median)
echo "from a start to version 2 installed, $install_rounds rounds each, interleaved:"
echo "  start to updater done median ${u} ms (the start runs version 1 meanwhile)"
echo "  xz -dc -T1 median ${x} ms ($(du -h "$archive" | cut -f1) archive)"
echo "  ratio update/xz -T1: $(ratio "$u" "$x")"
