#!/usr/bin/env bash
# Runs the README's key walkthrough (a release key that is lost and
# revoked, a root that is lost and rotated) as its reader would: its shell
# blocks, in order, in a new folder, with the build's packager on the PATH,
# in a network namespace of its own; the home is the sandbox's throwaway one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${QV_BUILD_DIR:?}" "${QV_SOURCE_DIR:?}"
work=$(mktemp -d)
# nginx's workers run as "nobody" when the test runs as root.
chmod 755 "$work"
stop_nginx() {
  [ -f "$work/keys-walkthrough/nginx.pid" ] && kill "$(cat "$work/keys-walkthrough/nginx.pid")" 2>/dev/null
  rm -rf "$work"
}
trap stop_nginx EXIT
bash "$here/readme_blocks.sh" "$QV_SOURCE_DIR/README.md" "Walkthrough: rotate a key" sh \
  >"$work/walkthrough.sh"
export PATH="$QV_BUILD_DIR/packager:$PATH"
cd "$work"
unshare --net bash -c 'ip link set lo up && exec bash -euo pipefail "$1"' walkthrough \
  "$work/walkthrough.sh" >"$work/out.txt" 2>"$work/err.txt" || {
  echo "The key walkthrough failed (status $?). Its output:"
  tail -n 40 "$work/out.txt"
  echo "Its standard error:"
  tail -n 40 "$work/err.txt"
  exit 1
}
# Version 1; after the lost release key version 1, then 2; after the lost
# root version 2, then 3.
expected=$'Hello, keys! This is version 1.\nHello, keys! This is version 1.\nHello, keys! This is version 2.\nHello, keys! This is version 2.\nHello, keys! This is version 3.'
said=$(grep 'Hello, keys' "$work/out.txt")
if [ "$said" != "$expected" ]; then
  printf 'The starts said:\n%s\ninstead of:\n%s\n' "$said" "$expected"
  exit 1
fi
grep -q '\[Update\] Following the key rotation from ' "$work/out.txt" || {
  echo "The updater's log does not show the rotation"
  exit 1
}
# The site carries the records, and the root stayed off it.
records="$work/keys-walkthrough/site/Quvelta-HelloKeys-keys.txt"
[ -f "$records" ] || { echo "the site has no key records"; exit 1; }
[ "$(grep -c '^delegate ' "$records")" = 3 ] && [ "$(grep -c '^rotate ' "$records")" = 1 ] &&
  [ "$(grep -c '^revoke ' "$records")" = 1 ] || { echo "the site's records are not the five made"; exit 1; }
if ls "$work/keys-walkthrough/site" | grep -q '\.key$'; then
  echo "a private key is on the site"
  exit 1
fi
echo "The key walkthrough ran: version 1, 2 after a revoked release key, 3 after a rotated root."
