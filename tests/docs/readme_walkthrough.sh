# Sourced by the tests of the README's walkthroughs. run_readme_walkthrough
# SECTION FOLDER runs the shell blocks of the README's section SECTION as its
# reader would: in order, as one script that stops at the first command that
# fails, in the new folder $work, with the build's packager on the PATH, in
# a network namespace of its own (so the walkthrough's 127.0.0.1:8080 is
# free whatever else the machine serves); the home is the sandbox's
# throwaway one. FOLDER is the folder the walkthrough makes, where its nginx
# keeps its pid file: that nginx is stopped, and $work removed, at the end.
# What the blocks printed is in $work/out.txt; a failure prints its end and
# exits with 1.
run_readme_walkthrough() {
  local section=$1
  walkthrough_folder=$2
  : "${QV_BUILD_DIR:?}" "${QV_SOURCE_DIR:?}"
  work=$(mktemp -d)
  # nginx's workers run as "nobody" when the test runs as root: they must be
  # able to enter the folder they serve from.
  chmod 755 "$work"
  trap 'stop_walkthrough_nginx' EXIT
  bash "$(dirname "${BASH_SOURCE[0]}")/readme_blocks.sh" "$QV_SOURCE_DIR/README.md" "$section" sh \
    >"$work/walkthrough.sh"
  export PATH="$QV_BUILD_DIR/packager:$PATH"
  cd "$work"
  unshare --net bash -c 'ip link set lo up && exec bash -euo pipefail "$1"' walkthrough \
    "$work/walkthrough.sh" >"$work/out.txt" 2>"$work/err.txt" || {
    echo "The walkthrough \"$section\" failed (status $?). Its output:"
    tail -n 40 "$work/out.txt"
    echo "Its standard error:"
    tail -n 40 "$work/err.txt"
    exit 1
  }
}

stop_walkthrough_nginx() {
  local pid="$work/$walkthrough_folder/nginx.pid"
  [ -f "$pid" ] && kill "$(cat "$pid")" 2>/dev/null
  rm -rf "$work"
}
