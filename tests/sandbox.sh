#!/usr/bin/env bash
# Runs a test program in a private mount namespace with a throwaway folder
# bound over the home folder that the user database names, and TMPDIR inside
# the test's own folder, so nothing reaches the machine's real home.
set -euo pipefail
home=$(getent passwd "$(id -u)" | cut -d: -f6)
base="${QV_BUILD_DIR:-${TMPDIR:-/tmp}}/sandbox"
mkdir -p "$base"
work=$(mktemp -d "$base/run.XXXXXX")
mkdir -p "$work/home" "$work/tmp"
chmod 755 "$work" "$work/home"
status=0
QV_SANDBOX_HOME="$home" TMPDIR="$work/tmp" \
  unshare --mount --propagation private -- \
  bash -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sandbox "$work/home" "$home" "$@" ||
  status=$?
rm -rf "$work"
exit $status
