#!/usr/bin/env bash
# Runs the README's walkthrough (publish, serve with nginx, update) as its
# reader would: its shell blocks, in order, in a new folder, with the
# build's packager on the PATH. It runs in a network namespace of its own, so
# the walkthrough's 127.0.0.1:8080 is free whatever else the machine serves;
# the home is the sandbox's throwaway one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${QV_BUILD_DIR:?}" "${QV_SOURCE_DIR:?}"
work=$(mktemp -d)
# nginx's workers run as "nobody" when the test runs as root: they must be
# able to enter the folder they serve from.
chmod 755 "$work"
stop_nginx() {
  [ -f "$work/walkthrough/nginx.pid" ] && kill "$(cat "$work/walkthrough/nginx.pid")" 2>/dev/null
  rm -rf "$work"
}
trap stop_nginx EXIT
bash "$here/readme_blocks.sh" "$QV_SOURCE_DIR/README.md" "Walkthrough: publish, serve, update" sh \
  >"$work/walkthrough.sh"
export PATH="$QV_BUILD_DIR/packager:$PATH"
cd "$work"
# The blocks run as one script that stops at the first command that fails.
unshare --net bash -c 'ip link set lo up && exec bash -euo pipefail "$1"' walkthrough \
  "$work/walkthrough.sh" >"$work/out.txt" 2>"$work/err.txt" || {
  echo "The walkthrough failed (status $?). Its output:"
  tail -n 40 "$work/out.txt"
  echo "Its standard error:"
  tail -n 40 "$work/err.txt"
  exit 1
}
# What the reader is told to expect: version 1 twice (the second start
# runs what is installed while its updater fetches version 2), then 2.
expected=$'Hello, world! This is version 1.\nHello, world! This is version 1.\nHello, world! This is version 2.'
said=$(grep 'Hello, world' "$work/out.txt")
if [ "$said" != "$expected" ]; then
  printf 'The starts said:\n%s\ninstead of:\n%s\n' "$said" "$expected"
  exit 1
fi
# The site holds both versions, and nginx is stopped.
for file in Quvelta-HelloUpdates-1-archive.p2.l2 Quvelta-HelloUpdates-2-archive.p2.l2 Quvelta-HelloUpdates-release.txt; do
  [ -f "$work/walkthrough/site/$file" ] || { echo "site/$file is missing"; exit 1; }
done
# "nginx -s stop" only signals the server, which removes its pid file as it ends.
for _ in $(seq 50); do
  [ -f "$work/walkthrough/nginx.pid" ] || break
  sleep 0.1
done
if [ -f "$work/walkthrough/nginx.pid" ]; then
  echo "nginx was not stopped"
  exit 1
fi
echo "The walkthrough ran: version 1, then version 2 from the update server."
