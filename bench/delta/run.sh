#!/usr/bin/env bash
# Deltas, measured in one run, each case published with the real
# "packager publish" into a site of its own:
#   1. jEdit (Debian's, 9.8 MB unpacked) with one class of jedit.jar
#      changed (its largest, jEdit.class, 80 KB), the jar rebuilt as
#      jEdit's build makes it (entries stored), and again deflated;
#   2. JOSM (josm.jar and its four lib/ jars) with lib/jmapviewer.jar
#      replaced by a newer build: rebuilt by another tool (jar) with one
#      class changed;
#   3. the runtime jEdit's publish makes, with one module added
#      (jdk.httpserver), as the nearest stand-in for a JDK patch release.
# For each: the delta's bytes / the full archive's bytes; what a client
# fetches counted (the delta and the delta list, release file aside) and
# all of it (the release file too) against the full archive's way; and,
# for the applications, the time to install from the delta / from the
# full archive (medians of interleaved rounds, same version, same machine).
# Targets: one changed class at most 1 % (stretch 0.25 %) of the full
# application archive, everything fetched counted; the runtime at most
# 35 %; installing from a delta never slower than from the full archive.
#   bash bench/delta/run.sh [rounds]
# QV_BENCH_BUILD names the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${QV_BENCH_BUILD:-$root/build}
rounds=${1:-9}
work=$build/bench-delta

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j4 --target packager delta_install_bench >/dev/null
packager=$build/packager/packager
bench=$build/bench/delta/delta_install_bench
rm -rf "$work"
mkdir -p "$work"
cd "$work"
"$packager" keygen --private app.key --public app.pub --bits 4096 >/dev/null
export XDG_CACHE_HOME=$work/cache

# Changes one byte of a string constant in a class file: a class rebuilt
# with one change, still a valid class.
change_class() {
  python3 - "$1" <<'PY'
import sys
p = sys.argv[1]
b = bytearray(open(p, 'rb').read())
i = b.find(b'java/lang/String')
if i < 0:
    i = len(b) // 2
b[i + 5] ^= 0x20
open(p, 'wb').write(bytes(b))
PY
}

# jar --create from an unpacked jar, with its manifest (and more options).
rejar() {
  local jar=$1 from=$2
  shift 2
  jar --create "$@" --file "$jar" --manifest "$from/META-INF/MANIFEST.MF" -C "$from" .
}

size() { stat -c %s "$1"; }

publish() {  # site input main-jar name version [options...]
  local site=$1 input=$2 main=$3 name=$4 version=$5
  shift 5
  "$packager" publish --out "$site" --input "$input" --main-jar "$main" --app-name "$name" \
    --app-version "$version" --key app.key --quiet "$@" >/dev/null
}

report() {  # site name part from to what
  local site=$1 name=$2 part=$3 from=$4 to=$5 what=$6
  local delta=$site/Quvelta-$part-$from-$to-delta.xz
  local archive=$site/Quvelta-$part-$to-archive.p2.l2
  local list=$site/Quvelta-$name-deltas.txt release=$site/Quvelta-$name-release.txt
  local d a l r
  d=$(size "$delta") a=$(size "$archive") l=$(size "$list") r=$(size "$release")
  awk -v what="$what" -v d="$d" -v a="$a" -v l="$l" -v r="$r" 'BEGIN {
    printf "%-34s delta %9d B / full archive %9d B = %7.3f %%\n", what, d, a, 100 * d / a
    printf "%-34s fetched (delta + list) %9d B = %7.3f %% of the archive\n", "", d + l, 100 * (d + l) / a
    printf "%-34s fetched in all (release file too) %9d B against %9d B = %7.3f %%\n", "", r + d + l, r + a, 100 * (r + d + l) / (r + a)
  }'
}

echo "== preparing jEdit and JOSM"
mkdir -p jedit/x jedit/1 jedit/2
(cd jedit/x && unzip -q /usr/share/jedit/jedit.jar)
for f in /usr/share/jedit/*; do
  [ "$(basename "$f")" = doc ] || [ "$(basename "$f")" = jedit.jar ] || cp -rL "$f" jedit/1/
done
# jEdit's own build stores its jar's entries (Debian's jedit.jar is
# stored); the same jar deflated is measured beside it.
rejar "$work/jedit/1/jedit.jar" jedit/x --no-compress
mkdir -p jedit-deflated/1 jedit-deflated/2
cp -r jedit/1/. jedit-deflated/1/
rejar "$work/jedit-deflated/1/jedit.jar" jedit/x
cp -r jedit/1/. jedit/2/
change_class jedit/x/org/gjt/sp/jedit/jEdit.class
rm jedit/2/jedit.jar
rejar "$work/jedit/2/jedit.jar" jedit/x --no-compress
cp -r jedit/2/. jedit-deflated/2/
rm jedit-deflated/2/jedit.jar
rejar "$work/jedit-deflated/2/jedit.jar" jedit/x

mkdir -p josm/1/lib josm/x
cp -L /usr/share/josm/josm.jar josm/1/josm.jar
for jar in commons-compress xz gettext-commons jmapviewer; do
  cp -L "/usr/share/java/$jar.jar" josm/1/lib/
done
cp -r josm/1 josm/2
(cd josm/x && unzip -q "$work/josm/1/lib/jmapviewer.jar")
change_class "$(find josm/x -name '*.class' | sort | head -1)"
rm josm/2/lib/jmapviewer.jar
rejar "$work/josm/2/lib/jmapviewer.jar" josm/x
classpath=josm.jar:lib/commons-compress.jar:lib/gettext-commons.jar:lib/jmapviewer.jar

echo "== publishing (jlink makes each runtime once)"
publish site-jedit jedit/1 jedit.jar JEdit 1
publish site-jedit jedit/2 jedit.jar JEdit 2
publish site-jedit jedit/2 jedit.jar JEdit 3 --runtime-version 18 --add-modules jdk.httpserver
publish site-deflated jedit-deflated/1 jedit.jar JEdit 1
publish site-deflated jedit-deflated/2 jedit.jar JEdit 2
publish site-josm josm/1 josm.jar JOSM 1 --class-path "$classpath"
publish site-josm josm/2 josm.jar JOSM 2 --class-path "$classpath"

echo "== bytes"
report site-jedit JEdit JEdit 1 2 "jEdit, one class changed"
report site-deflated JEdit JEdit 1 2 "jEdit, the same with a deflated jar"
report site-josm JOSM JOSM 1 2 "JOSM, lib/jmapviewer.jar rebuilt"
report site-jedit JEdit Mac64JRE 17 18 "runtime, one module added"

echo "== install time ($rounds rounds each)"
"$bench" app.pub site-jedit/Quvelta-JEdit-1-archive.p2.l2 site-jedit/Quvelta-JEdit-2-archive.p2.l2 \
  site-jedit/Quvelta-JEdit-1-2-delta.xz application JEdit 1 2 "$rounds" "$work/master" >/dev/null
"$bench" app.pub site-josm/Quvelta-JOSM-1-archive.p2.l2 site-josm/Quvelta-JOSM-2-archive.p2.l2 \
  site-josm/Quvelta-JOSM-1-2-delta.xz application JOSM 1 2 "$rounds" "$work/master" >/dev/null
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
