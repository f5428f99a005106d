#!/usr/bin/env bash
# Runs the README's key walkthrough (a release key that is lost and
# revoked, a root that is lost and rotated) as its reader would
# (readme_walkthrough.sh), and checks what its starts said and what the
# site holds.
set -euo pipefail
source "$(dirname "$0")/readme_walkthrough.sh"
run_readme_walkthrough "Walkthrough: rotate a key" keys-walkthrough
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
