#!/usr/bin/env bash
# Extraction of one large signed archive (at least 256 MiB unpacked: class
# files, jars, native libraries, text) with `packager extract`, the wrapper's
# own pipeline, from a file and from nginx on loopback, against `xz -dc` of
# the same file into /dev/null in the same run; and the peak resident memory
# of extracting a 64 MiB and a 1 GiB archive (preset 6), to show it flat.
# Targets: extraction at most 1.10 times the xz time; at most 32 MiB resident.
# Usage: bash bench/extract/run.sh   (builds in build-bench/; the content and
# archives are made once and kept in build-bench/bench/extract/)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
dir=$root/build-bench
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_RUNTIME=OFF >/dev/null
cmake --build "$dir" -j4 --target packager >/dev/null
packager=$dir/packager/packager
work=$dir/bench/extract
mkdir -p "$work"
jdk=/usr/lib/jvm/java-17-openjdk-amd64
runs=5

if [ ! -e "$work/content/.done" ]; then
  python3 "$root/bench/extract/make_content.py" "$jdk" "$work/content"
  touch "$work/content/.done"
fi
if [ ! -e "$work/key.priv" ]; then
  "$packager" keygen --private "$work/key.priv" --public "$work/key.pub" >/dev/null
fi
for name in base small large; do
  if [ ! -e "$work/$name.p2.l2" ]; then
    echo "making $name.p2.l2 ..."
    "$packager" archive --private "$work/key.priv" --threads 4 --out "$work/$name.p2.l2.part" \
      "$work/content/$name"
    mv "$work/$name.p2.l2.part" "$work/$name.p2.l2"
  fi
done

# nginx from Debian, on a free port, everything in our own folder.
ngx=$work/nginx
rm -rf "$ngx" && mkdir -p "$ngx/www" "$ngx/tmp"
ln -s "$work/base.p2.l2" "$ngx/www/base.p2.l2"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$ngx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $ngx/nginx.pid;
error_log $ngx/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $ngx/tmp/body;
  proxy_temp_path $ngx/tmp/proxy;
  fastcgi_temp_path $ngx/tmp/fastcgi;
  uwsgi_temp_path $ngx/tmp/uwsgi;
  scgi_temp_path $ngx/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $ngx/www;
    location / { disable_symlinks off; }
  }
}
CONF
/usr/sbin/nginx -p "$ngx/" -e "$ngx/error.log" -c "$ngx/nginx.conf" &
nginx_pid=$!
trap 'kill $nginx_pid 2>/dev/null || true; wait $nginx_pid 2>/dev/null || true; rm -rf "$work/out"' EXIT
for _ in $(seq 50); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done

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
min() { if [ -z "$1" ]; then echo "$2"; else awk "BEGIN{print ($2 < $1) ? $2 : $1}"; fi; }

mib() { awk "BEGIN{printf \"%.0f\", $(stat -c %s "$1") / 1048576}"; }
unpacked() { du -sLbl "$work/content/$1" | awk '{printf "%.0f", $1 / 1048576}'; }
echo "archive: base.p2.l2, $(mib "$work/base.p2.l2") MiB compressed, $(unpacked base) MiB unpacked;" \
  "best of $runs interleaved runs"

# The three are run in turn, so that whatever else the machine does weighs
# on each of them alike.
xz_time= file_time= http_time=
for _ in $(seq $runs); do
  measure sh -c "xz -dc '$work/base.p2.l2' >/dev/null"
  xz_time=$(min "$xz_time" "$wall")
  measure "$packager" extract --public "$work/key.pub" "$work/base.p2.l2" "$work/out"
  file_time=$(min "$file_time" "$wall")
  measure "$packager" extract --public "$work/key.pub" "http://127.0.0.1:$port/base.p2.l2" "$work/out"
  http_time=$(min "$http_time" "$wall")
done

printf '%-44s %7.2f s\n' "xz -dc into /dev/null (baseline)" "$xz_time"
printf '%-44s %7.2f s   ratio %.3f (target <= 1.10)\n' "packager extract from the file" "$file_time" \
  "$(awk "BEGIN{print $file_time / $xz_time}")"
printf '%-44s %7.2f s   ratio %.3f (target <= 1.10)\n' "packager extract from nginx on loopback" "$http_time" \
  "$(awk "BEGIN{print $http_time / $xz_time}")"

for name in small large; do
  measure "$packager" extract --public "$work/key.pub" "$work/$name.p2.l2" "$work/out"
  printf '%-44s %7.1f MiB resident at most (target <= 32)\n' \
    "extract $name.p2.l2 ($(unpacked $name) MiB unpacked)" "$(awk "BEGIN{print $rss / 1024}")"
done
