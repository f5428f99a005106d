#!/usr/bin/env bash
# Extraction of one large signed archive (at least 256 MiB unpacked, about a
# JDK: some 30,000 class files, jars, native libraries, text) with
# `packager extract`, the wrapper's own pipeline, in turns within the same
# run against what sets its limits: our Keccak-256 over the same unpacked
# bytes (the digest is one serial stream over all of them) and `xz -dc` of
# the same file into /dev/null, on every core (the decoder alone); nothing
# but the slower of those two may set the pace (target <= 1.10 of it):
#   - the multi-block archive the packager writes (preset 6, blocks of up
#     to 12 MiB, smaller at the start and for already compressed data),
#     on every core, from a file against the slower of Keccak-256 and
#     `xz -dc -T0` (target <= 1.10), each of them, and `xz -dc -T1`
#     (target <= 0.30), and from nginx on loopback;
#   - the same bytes as `xz -T8` writes them (default blocks: 24 MiB at
#     preset 6), the same ways;
#   - the unarchiver alone, fed the unpacked bytes from the page cache (no
#     decoder), against Keccak-256: whether anything besides the hash
#     sets its pace;
#   - an archive that gives one name 50,000 times (0.7 MB), refused by its
#     check: against Keccak-256 of the multi-block archive's bytes, to show
#     it takes a fraction of a real extraction;
#   - the same bytes as one block and as legacy .lzma (archives made before
#     blocks), against `xz -dc -T1` of each (target <= 1.10, no slower);
# and the peak resident memory of extracting a 64 MiB and a 1 GiB archive,
# on one decoding thread (target <= 32 MiB, flat) and on every core (within
# the decoder's budget: 1 GiB, or a quarter of the machine's memory, flat).
# Each figure is the median of the interleaved runs; ratios are of medians.
# Usage: bash bench/extract/run.sh [runs]   (builds in build-bench/; the
# content and archives are made once and kept in build-bench/bench/extract/)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
dir=$root/build-bench
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_RUNTIME=OFF >/dev/null
cmake --build "$dir" -j4 --target packager keccak_file unarchive_stream >/dev/null
packager=$dir/packager/packager
keccak=$dir/bench/keccak/keccak_file
unarchive=$dir/bench/extract/unarchive_stream
work=$dir/bench/extract
mkdir -p "$work"
jdk=/usr/lib/jvm/java-17-openjdk-amd64
runs=${1:-5}
cores=$(nproc)
load=$(cut -d' ' -f1 /proc/loadavg)

if [ ! -e "$work/content/.done" ]; then
  python3 "$root/bench/extract/make_content.py" "$jdk" "$work/content"
  touch "$work/content/.done"
fi
if [ ! -e "$work/key.priv" ]; then
  "$packager" keygen --private "$work/key.priv" --public "$work/key.pub" >/dev/null
fi
# "-blocks3": archives in the packager's current blocks (older ones are
# remade).
for name in base small large; do
  if [ ! -e "$work/$name-blocks3.p2.l2" ]; then
    echo "making $name-blocks3.p2.l2 ..."
    "$packager" archive --private "$work/key.priv" --out "$work/$name-blocks3.p2.l2.part" \
      "$work/content/$name"
    mv "$work/$name-blocks3.p2.l2.part" "$work/$name-blocks3.p2.l2"
  fi
done
# The same archive bytes as one block and as .lzma: the signature is over the
# uncompressed bytes, so both still verify.
if [ ! -e "$work/base-single.p2.l2" ]; then
  echo "making base-single.p2.l2 and base.lzma.p2.l2 ..."
  xz -dc "$work/base-blocks3.p2.l2" | xz -6 -T1 -c >"$work/base-single.p2.l2.part"
  mv "$work/base-single.p2.l2.part" "$work/base-single.p2.l2"
  xz -dc "$work/base-blocks3.p2.l2" | xz --format=lzma -6 -c >"$work/base.lzma.p2.l2.part"
  mv "$work/base.lzma.p2.l2.part" "$work/base.lzma.p2.l2"
fi
# The unpacked bytes (what the digest runs over), and the same as xz -T8
# blocks them.
if [ ! -e "$work/base-xzT8.p2.l2" ]; then
  echo "making base.unpacked and base-xzT8.p2.l2 ..."
  xz -dc "$work/base-blocks3.p2.l2" >"$work/base.unpacked.part"
  mv "$work/base.unpacked.part" "$work/base.unpacked"
  xz -6 -T8 -c "$work/base.unpacked" >"$work/base-xzT8.p2.l2.part"
  mv "$work/base-xzT8.p2.l2.part" "$work/base-xzT8.p2.l2"
fi
# One name 50,000 times, signed by a key other than the one checked.
if [ ! -e "$work/repeated.p2.l2" ]; then
  python3 - "$work/repeated.content" <<'PY'
import sys
with open(sys.argv[1], "wb") as out:
    for i in range(50000):
        data = b"%d" % i
        out.write(b"0\0again\0%d\0" % len(data) + data)
PY
  xz -6 -c "$work/repeated.content" >"$work/repeated.p2.l2.part"
  mv "$work/repeated.p2.l2.part" "$work/repeated.p2.l2"
fi

# nginx from Debian, on a free port, everything in our own folder.
. "$root/bench/nginx.sh"
mkdir -p "$work/www"
ln -sfn "$work/base-blocks3.p2.l2" "$work/www/base.p2.l2"
trap 'stop_nginx; rm -rf "$work/out"' EXIT
start_nginx "$work/www" "$work/nginx"

# measure CMD...: wall time (s) and resident peak (KiB) of one run, in
# $wall and $rss.
wall= rss=
measure() {
  rm -rf "$work/out"
  /usr/bin/time -o "$work/time.txt" -f "%e %M" "$@" >/dev/null 2>"$work/stderr.txt" || {
    cat "$work/stderr.txt" >&2
    echo "failed: $*" >&2
    exit 1
  }
  read -r wall rss <"$work/time.txt"
}
median() { sort -n | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
mib() { awk "BEGIN{printf \"%.0f\", $(stat -c %s "$1") / 1048576}"; }
unpacked() { du -sLbl "$work/content/$1" | awk '{printf "%.0f", $1 / 1048576}'; }

# Every command of one comparison runs once per round, in turn, so that
# whatever else the machine does weighs on each of them alike.
# add NAME SHELL_COMMAND registers one; run_rounds runs them all.
names=() cmds=()
add() { names+=("$1"); cmds+=("$2"); }
declare -A walls peaks
run_rounds() {
  for _ in $(seq "$runs"); do
    for i in "${!names[@]}"; do
      measure sh -c "${cmds[$i]}"
      walls[${names[$i]}]+="$wall "
      peaks[${names[$i]}]+="$rss "
    done
  done
}
med() { printf '%s\n' ${walls[$1]} | median; }
peak() { printf '%s\n' ${peaks[$1]} | sort -n | tail -1 | awk '{printf "%.1f", $1 / 1024}'; }

q() { printf '%q' "$1"; }
ext="exec $(q "$packager") extract --public $(q "$work/key.pub")"
multi=$work/base-blocks3.p2.l2
xzT8=$work/base-xzT8.p2.l2
add keccak "exec $(q "$keccak") $(q "$work/base.unpacked") >/dev/null"
add xzT1 "exec xz -dc -T1 $(q "$multi") >/dev/null"
add xzT0 "exec xz -dc -T0 $(q "$multi") >/dev/null"
add file "$ext $(q "$multi") $(q "$work/out")"
add http "$ext http://127.0.0.1:$port/base.p2.l2 $(q "$work/out")"
add xzT8T1 "exec xz -dc -T1 $(q "$xzT8") >/dev/null"
add xzT8T0 "exec xz -dc -T0 $(q "$xzT8") >/dev/null"
add xzT8 "$ext $(q "$xzT8") $(q "$work/out")"
add alone "exec $(q "$unarchive") $(q "$work/key.pub") $(q "$work/base.unpacked") $(q "$work/out")"
# Refused, so it fails; the failure is what is timed.
add repeated "${ext#exec } $(q "$work/repeated.p2.l2") $(q "$work/out") || true"
add singleXz "exec xz -dc -T1 $(q "$work/base-single.p2.l2") >/dev/null"
add single "$ext $(q "$work/base-single.p2.l2") $(q "$work/out")"
add lzmaXz "exec xz -dc -T1 $(q "$work/base.lzma.p2.l2") >/dev/null"
add lzma "$ext $(q "$work/base.lzma.p2.l2") $(q "$work/out")"
run_rounds

echo "cores: $cores; load average before: $load; decoding threads: $cores (every core) unless said;" \
  "median of $runs interleaved runs"
echo "archive: base-blocks3.p2.l2, $(mib "$multi") MiB in $(xz -l "$multi" | awk 'NR==2{print $2}') blocks," \
  "$(unpacked base) MiB unpacked (one block: $(mib "$work/base-single.p2.l2") MiB)"
row() { printf '%-52s %7.2f s  peak %7.1f MiB%s\n' "$1" "$(med "$2")" "$(peak "$2")" "$3"; }
# The slower of two medians: what may set the pace.
slower() { awk -v a="$(med "$1")" -v b="$(med "$2")" 'BEGIN { print (a > b ? a : b) }'; }
row "our Keccak-256 over the unpacked bytes (baseline)" keccak ""
row "xz -dc -T1 (baseline)" xzT1 ""
# The decoder alone, writing nowhere, against the hash: what the in-order
# hand-over of decoded blocks leaves for everything after it.
row "xz -dc -T0 (baseline)" xzT0 "   ratio/Keccak $(ratio "$(med xzT0)" "$(med keccak)") (the decoder alone)"
row "packager extract, file" file "   ratio/slower $(ratio "$(med file)" "$(slower xzT0 keccak)") (target <= 1.10)   ratio/T0 $(ratio "$(med file)" "$(med xzT0)")   ratio/Keccak $(ratio "$(med file)" "$(med keccak)")   ratio/T1 $(ratio "$(med file)" "$(med xzT1)") (target <= 0.30)"
row "packager extract, nginx on loopback" http "   ratio/Keccak $(ratio "$(med http)" "$(med keccak)")   ratio/T1 $(ratio "$(med http)" "$(med xzT1)")   ratio/T0 $(ratio "$(med http)" "$(med xzT0)")"
echo "archive: base-xzT8.p2.l2, $(mib "$xzT8") MiB in $(xz -l "$xzT8" | awk 'NR==2{print $2}') blocks (xz -T8)"
row "xz -dc -T1 of the xz -T8 archive (baseline)" xzT8T1 ""
row "xz -dc -T0 of the xz -T8 archive (baseline)" xzT8T0 "   ratio/Keccak $(ratio "$(med xzT8T0)" "$(med keccak)") (the decoder alone)"
row "packager extract, xz -T8 archive" xzT8 "   ratio/slower $(ratio "$(med xzT8)" "$(slower xzT8T0 keccak)") (target <= 1.10)   ratio/T0 $(ratio "$(med xzT8)" "$(med xzT8T0)")   ratio/Keccak $(ratio "$(med xzT8)" "$(med keccak)")   ratio/T1 $(ratio "$(med xzT8)" "$(med xzT8T1)") (target <= 0.30)"
row "unarchiver alone, unpacked bytes from page cache" alone "   ratio/Keccak $(ratio "$(med alone)" "$(med keccak)")"
row "one name 50,000 times, refused by its check" repeated "   ratio/Keccak $(ratio "$(med repeated)" "$(med keccak)")"
row "xz -dc -T1 of the single-block archive (baseline)" singleXz ""
row "packager extract, single-block archive" single "   ratio $(ratio "$(med single)" "$(med singleXz)") (target <= 1.10)"
row "xz -dc -T1 of the .lzma archive (baseline)" lzmaXz ""
row "packager extract, .lzma archive" lzma "   ratio $(ratio "$(med lzma)" "$(med lzmaXz)") (target <= 1.10)"

for threads in 1 "$cores"; do
  for name in small large; do
    measure sh -c "$ext --threads $threads $(q "$work/$name-blocks3.p2.l2") $(q "$work/out")"
    target=$([ "$threads" = 1 ] && echo "target <= 32, flat" || echo "decoder within its budget, flat")
    printf '%-52s %7.1f MiB resident at most (%s)\n' \
      "extract $name ($(unpacked $name) MiB unpacked), $threads thread(s)" "$(awk "BEGIN{print $rss / 1024}")" "$target"
  done
done
