#!/usr/bin/env bash
# The main job: builds everything, packages the sample Java application with
# the project's runtime into an offline wrapper, runs it (install, splash,
# in-process start), runs it again (nothing extracted) and shows where
# everything went.
#
# The user's home seen by the wrapper is build/demo/home and its /tmp is
# build/demo/tmp (bound over the real ones in a private mount namespace by
# tests/sandbox.sh), so the machine's own home and /tmp are never touched and
# everything installed stays there to look at afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# A step that fails says which one it was and shows the end of its log.
logs=$root/build/demo/logs
mkdir -p "$logs"
fail() {
  local what=$1 log=$2
  printf '\n\033[1mdemo: %s failed.\033[0m' "$what" >&2
  if [ -s "$log" ]; then
    printf ' The end of its log (%s):\n' "$log" >&2
    tail -n 25 "$log" | sed 's/^/  | /' >&2
  else
    printf '\n' >&2
  fi
  exit 1
}
# step WHAT LOG COMMAND...: runs COMMAND with its output in LOG.
step() {
  local what=$1 log=$2
  shift 2
  "$@" >"$log" 2>&1 || fail "$what" "$log"
}

if [ "$(id -u)" != 0 ]; then
  echo "Run the demo as root: it gives the wrapper a home of its own in a private mount namespace." >&2
  exit 1
fi
step "Installing the Debian packages the project needs" "$logs/setup.log" bash scripts/setup.sh
say "Building everything"
step "Configuring the build" "$logs/configure.log" cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "Building" "$logs/build.log" cmake --build build -j"$(nproc)"
build=$root/build
packager=$build/packager/packager
if [ ! -x "$build/wrapper/wrapper" ]; then
  echo "The wrapper program is not built (build/wrapper/wrapper); nothing to package." >&2
  exit 1
fi
demo=$build/demo
mkdir -p "$demo"

# The signing key is made once; the runtime archive is made again only when
# the runtime or the key changed (compressing a runtime takes a while).
keys=$demo/keys
if [ ! -f "$keys/signing.pem" ]; then
  say "Making the signing key"
  mkdir -p "$keys"
  step "Making the signing key" "$logs/keygen.log" \
    "$packager" keygen --private "$keys/signing.pem" --public "$keys/signing.pub" --bits 2048
fi
server=$demo/server
archive=$server/Quvelta-QuveltaJRE-17-archive.p2.l2
if [ ! -f "$archive" ] || [ "$build/tools/runtime/runtime.stamp" -nt "$archive" ] ||
  [ "$keys/signing.pem" -nt "$archive" ]; then
  say "Publishing the project's runtime as a signed archive (once)"
  step "Publishing the runtime" "$logs/publish.log" \
    "$packager" publish --runtime "$build/runtime/QuveltaTestJRE" --jre-name QuveltaJRE \
    --version 17 --out "$server" --key "$keys/signing.pem" --threads "$(nproc)" \
    --runtime-cache "$demo/runtime-cache"
fi
say "The runtime as an update server offers it"
ls -l "$server"

say "Packaging the sample application into an offline wrapper"
bundle=$demo/QuveltaSample.app
step "Packaging the sample application" "$logs/wrap.log" \
  "$packager" wrap --out "$bundle" --app-name QuveltaSample --program QuveltaSample \
  --key "$keys/signing.pem" \
  --component "$build/samples/component" --component-version 1 \
  --runtime "$archive" --runtime-version 17 \
  --app "$build/samples/hello" --app-version 1 \
  --install-type perm_user --jre-name QuveltaJRE --min-splash-ms 500 \
  --keep-archives "$demo/archives" --runtime-cache "$demo/runtime-cache"
find "$bundle" -type f -printf '  %p (%s bytes)\n'

# Everything the wrapper, the JVM and Xvfb write to the home or /tmp goes to
# build/demo/home and build/demo/tmp: the sandbox binds them over the real
# ones (keeping the checkout reachable wherever it lies).
home=$demo/home
private_tmp=$demo/tmp
rm -rf "$home" "$private_tmp"
mkdir -p "$home" "$private_tmp"
chmod 1777 "$private_tmp"
keep_display=()
# A display of our own is reached inside through /tmp/.X11-unix.
[ -n "${DISPLAY:-}" ] && [ -d /tmp/.X11-unix ] && keep_display=(--keep /tmp/.X11-unix)
sandboxed() { bash "$root/tests/sandbox.sh" --home "$home" --tmp "$private_tmp" "${keep_display[@]}" "$@"; }

# A display for the splash: the one we have, else a private Xvfb.
xvfb_pid=
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  for n in $(seq 77 99); do
    # Started as the sandbox's own process (it takes that process's place),
    # so that $! is the server.
    bash "$root/tests/sandbox.sh" --home "$home" --tmp "$private_tmp" \
      Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >"$logs/xvfb.log" 2>&1 &
    xvfb_pid=$!
    sleep 1
    if kill -0 "$xvfb_pid" 2>/dev/null; then export DISPLAY=":$n"; break; fi
    xvfb_pid=
  done
fi
echo "Splash display: ${DISPLAY:-none (drawn headless)}"

program=$bundle/Contents/MacOS/QuveltaSample
# run_wrapper WHAT LOG ARG...: runs the wrapper in the sandbox; a run that
# fails ends the demo with the end of its log.
run_wrapper() {
  local what=$1 log=$2
  shift 2
  local start status=0
  start=$(date +%s%N)
  sandboxed "$program" "$@" >"$log" 2>&1 || status=$?
  echo "exit status: $status, took $((($(date +%s%N) - start) / 1000000)) ms"
  [ "$status" = 0 ] || fail "$what (exit status $status)" "$log"
}

# One screenshot of the splash while the first run installs. A window that
# is mapped may not be drawn yet (it shows black until its first image
# arrives, and a first install can be over in well under a second), so the
# new window is shot again and again while it is mapped, and the first image
# that is not one flat colour is kept. The windows there before the run are
# noted first; the ready file says they were. With a display, a run that
# gives no drawn image fails the demo's step.
ready=$demo/shot.ready
shot_log=$logs/splash.log
shot() {
  [ -n "${DISPLAY:-}" ] || {
    echo >"$ready"
    return 0
  }
  # shellcheck disable=SC2016
  sandboxed bash -c '
    set -u
    ready=$1 ppm=$2 png=$3
    mapped() {
      for id in $(xwininfo -root -children 2>/dev/null | awk "/^ +0x/ {print \$1}"); do
        xwininfo -id "$id" 2>/dev/null | grep -q "Map State: IsViewable" && echo "$id"
      done | sort
    }
    # True when the image has more than one colour: drawn, not just mapped.
    drawn() { [ "$(ppmhist -noheader "$1" 2>/dev/null | wc -l)" -gt 1 ]; }
    before=$(mapped)
    echo >"$ready"
    seen=
    shots=0
    for _ in $(seq 750); do
      windows=$(comm -13 <(echo "$before") <(mapped))
      for id in $windows; do
        seen=$id
        xwd -id "$id" -silent 2>/dev/null | xwdtopnm >"$ppm" 2>/dev/null || continue
        shots=$((shots + 1))
        if drawn "$ppm"; then
          pnmtopng "$ppm" >"$png" && rm -f "$ppm" && echo "window $id drawn at shot $shots" && exit 0
        fi
      done
      if [ -z "$windows" ] && [ -n "$seen" ]; then
        echo "window $seen was unmapped before it showed more than one colour ($shots shots)" >&2
        exit 1
      fi
      sleep 0.02
    done
    echo "no new window showed a drawn image within 15 s (new window: ${seen:-none}, $shots shots)" >&2
    exit 1' shot "$ready" "$demo/splash.ppm" "$demo/splash.png" >"$shot_log" 2>&1 || {
    rm -f "$demo/splash.png" "$demo/splash.ppm"
    return 1
  }
}

master="$home/Library/Application Support/Quvelta-QuveltaSample"
say "First run: install and start"
rm -f "$demo/splash.png" "$demo/splash.ppm" "$ready"
shot &
shot_pid=$!
for _ in $(seq 100); do
  [ -f "$ready" ] && break
  sleep 0.05
done
run_wrapper "The first run of the wrapper" "$demo/first-run.log" hello-from-the-command-line
wait "$shot_pid" || fail "The splash screenshot" "$shot_log"
grep -E '\[Extractor\] (No latest|Note:|Renamed JRE|Renaming App|Will now run|Force spawn)|\[Unarchiver\] Archive signature verified|\[JNILauncher\] (Run complete|Done)|\[(Component|HelloApp)\]' \
  "$demo/first-run.log" | sed 's/^/  /'
[ -f "$demo/splash.png" ] && echo "  splash screenshot: $demo/splash.png"

say "Second run: nothing to extract, just run"
before=$(find "$master" -maxdepth 1 | sort)
run_wrapper "The second run of the wrapper" "$demo/second-run.log"
grep -E '\[Extractor\] (Latest GU|Existing JRE|Latest|Running without extraction)|\[Unarchiver\] \[START\]|\[HelloApp\]' \
  "$demo/second-run.log" | sed 's/^/  /'
after=$(find "$master" -maxdepth 1 | sort)
extracted=$(grep -c '\[Unarchiver\] \[START\]' "$demo/second-run.log" || true)
echo "  archives extracted: $extracted; master folder entries changed: $([ "$before" = "$after" ] && echo no || echo "$(comm -13 <(echo "$before") <(echo "$after") | sed 's|.*/||')")"
[ "$extracted" = 0 ] || fail "The second run (it extracted $extracted archives again)" "$demo/second-run.log"

say "Where everything went"
echo "The wrapper's ~/Library/Application Support is $home/Library/Application Support"
find "$master" -mindepth 1 -maxdepth 2 -not -path '*JRE-*-complete*/*' -printf '  %P\n' | sort
echo
echo "Launch properties the component received (newest file):"
props=$(ls -t "$master"/Quvelta-Quvelta-1-complete/QVLaunchProperties-* | head -1)
tr '\0' '\n' <"$props" | paste - - | sed 's/\t/ = /; s/^/  /' | cut -c1-110
echo
echo "Run logs: $master/logs"
echo "Full output: $demo/first-run.log, $demo/second-run.log"
