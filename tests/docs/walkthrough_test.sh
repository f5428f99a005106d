#!/usr/bin/env bash
# Runs the README's walkthrough (publish, serve with nginx, update) as its
# reader would (readme_walkthrough.sh), and checks what its starts said and
# what the site holds.
set -euo pipefail
source "$(dirname "$0")/readme_walkthrough.sh"
run_readme_walkthrough "Walkthrough: publish, serve, update" walkthrough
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
