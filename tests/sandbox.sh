#!/usr/bin/env bash
# Runs a test program in a private mount namespace with a throwaway folder
# bound over the home folder that the user database names and another over
# /tmp (TMPDIR points there too), so nothing reaches the machine's real home
# or its /tmp, not even what the JVM or Xvfb write there on their own.
set -euo pipefail
home=$(getent passwd "$(id -u)" | cut -d: -f6)
base="${QV_BUILD_DIR:-${TMPDIR:-/tmp}}/sandbox"
mkdir -p "$base"
work=$(mktemp -d "$base/run.XXXXXX")
mkdir -p "$work/home" "$work/tmp"
chmod 755 "$work" "$work/home"
chmod 1777 "$work/tmp"
status=0
QV_SANDBOX_HOME="$home" TMPDIR=/tmp \
  unshare --mount --propagation private -- \
  bash -c 'mount --bind "$1" "$2" && mount --bind "$3" /tmp && shift 3 && exec "$@"' \
  sandbox "$work/home" "$home" "$work/tmp" "$@" ||
  status=$?
rm -rf "$work"
exit $status
