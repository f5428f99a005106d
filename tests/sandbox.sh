#!/usr/bin/env bash
# sandbox.sh [--home DIR] [--tmp DIR] [--keep PATH]... [--all-users] PROGRAM [ARG...]
#
# Runs PROGRAM in a private mount namespace with a folder bound over the home
# folder that the user database names and another over /tmp (TMPDIR points
# there too), so nothing reaches the machine's real home or its /tmp, not even
# what the JVM or Xvfb write there on their own.
#
# Without --home or --tmp the folders are throwaway ones, removed when PROGRAM
# ends; with them, the named folders are used and kept (the demo looks at what
# was installed afterwards).
#
# The checkout, the build folder and every --keep PATH stay reachable at their
# own paths even when they lie inside the home or /tmp: each is bound into the
# folder that will cover it before that folder is bound in place, so a clone
# under ~ or /tmp, or in a path with blanks, works as one anywhere else. The
# folders between the new home (or /tmp) and a kept path are made 0755, so
# that tests which drop to another user can still reach the build.
#
# --all-users adds what an install for all users needs: a throwaway folder
# as /Library (with "Application Support" in it), and a throwaway home for
# the second user "nobody", whose home in the user database ("/nonexistent")
# does not exist. Both are private to the namespace: /etc/passwd is a
# copy bound over it, and when the machine has no /Library to bind over,
# the program runs in a new root of links to the machine's own folders,
# with the throwaway /Library beside them. QV_SANDBOX_NOBODY_HOME names
# that home.
set -euo pipefail

if [ "${1:-}" = --inside ]; then
  shift
  # Inside the namespace: $1 home target, $2 home source, $3 tmp source,
  # $4 the all-users folder or "", then the kept paths up to "--", then the
  # program.
  home_target=$1 home_source=$2 tmp_source=$3 all_users=$4
  shift 4
  keep=()
  while [ "$1" != -- ]; do
    keep+=("$1")
    shift
  done
  shift

  # Binds every kept path that lies below TARGET into SOURCE at the same
  # relative place, then SOURCE with those binds over TARGET.
  cover() {
    local target=$1 source=$2 k rel
    for k in "${keep[@]}"; do
      case $k in
        "$target") echo "sandbox: cannot cover $target: $k must stay reachable" >&2; return 1 ;;
        "$target"/*) ;;
        *) continue ;;
      esac
      rel=${k#"$target"/}
      (umask 022 && mkdir -p "$source/$rel")
      # mkdir -p leaves the folders that were there as they are.
      local d=$source/$rel
      while [ "$d" != "$source" ]; do
        chmod go+rx "$d"
        d=${d%/*}
      done
      mount --bind "$k" "$source/$rel"
    done
    mount --rbind "$source" "$target"
  }
  cover "$home_target" "$home_source"
  if [ ! -d "$tmp_source" ]; then
    echo "sandbox: $tmp_source is hidden by the new home; keep it with --keep" >&2
    exit 1
  fi
  cover /tmp "$tmp_source"
  export TMPDIR=/tmp
  [ -z "$all_users" ] && exec "$@"

  # The second user's home, and a user database that names it.
  nobody_home=$all_users/nobody-home
  mkdir -p "$nobody_home"
  chown 65534:65534 "$nobody_home"
  chmod 755 "$nobody_home"
  awk -F: -v OFS=: -v home="$nobody_home" '$1 == "nobody" { $6 = home } { print }' \
    /etc/passwd >"$all_users/passwd"
  chmod 644 "$all_users/passwd"
  mount --bind "$all_users/passwd" /etc/passwd
  export QV_SANDBOX_NOBODY_HOME=$nobody_home

  library=$all_users/Library
  (umask 022 && mkdir -p "$library/Application Support")
  if [ -d /Library ]; then
    mount --bind "$library" /Library
    exec "$@"
  fi
  # No /Library to bind over, and none may be made on the machine: a new
  # root holds a link or a bind of each of the root's entries, and the
  # throwaway one. The new root is unbindable, so that binding a folder
  # that holds it does not copy it into itself.
  root=$all_users/root
  mkdir -p "$root"
  mount -t tmpfs -o mode=755 qv-sandbox-root "$root"
  mount --make-unbindable "$root"
  for entry in /* /.[!.]*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    name=${entry#/}
    if [ -L "$entry" ]; then
      ln -s "$(readlink "$entry")" "$root/$name"
    elif [ -d "$entry" ]; then
      mkdir "$root/$name"
      mount --rbind "$entry" "$root/$name"
    else
      touch "$root/$name"
      mount --bind "$entry" "$root/$name"
    fi
  done
  mkdir "$root/Library"
  mount --bind "$library" "$root/Library"
  exec chroot "$root" env --chdir="$PWD" "$@"
fi

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
home_dir= tmp_dir= all_users=
keep=("$here")
while [ $# -gt 0 ]; do
  case $1 in
    --home) home_dir=$2; shift 2 ;;
    --tmp) tmp_dir=$2; shift 2 ;;
    --keep) keep+=("$2"); shift 2 ;;
    --all-users) all_users=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  echo "usage: sandbox.sh [--home DIR] [--tmp DIR] [--keep PATH]... [--all-users] PROGRAM [ARG...]" >&2
  exit 2
fi
[ -n "${QV_BUILD_DIR:-}" ] && keep+=("$QV_BUILD_DIR")

real_home=$(getent passwd "$(id -u)" | cut -d: -f6)
real_home=$(realpath -m "$real_home")
real_tmp=$(realpath -m /tmp)

work=
if [ -z "$home_dir" ] || [ -z "$tmp_dir" ] || [ -n "$all_users" ]; then
  # In the build folder, never in the machine's /tmp.
  base="${QV_BUILD_DIR:-$here/build}/sandbox"
  mkdir -p "$base"
  work=$(mktemp -d "$base/run.XXXXXX")
  chmod 755 "$work"
  if [ -z "$home_dir" ]; then
    home_dir=$work/home
    mkdir -p "$home_dir"
    chmod 755 "$home_dir"
  fi
  if [ -z "$tmp_dir" ]; then
    tmp_dir=$work/tmp
    mkdir -p "$tmp_dir"
    chmod 1777 "$tmp_dir"
  fi
fi
if [ -n "$all_users" ]; then
  all_users=$work/all-users
  mkdir -p "$all_users"
  chmod 755 "$all_users"
fi
for d in "$home_dir" "$tmp_dir"; do
  [ -d "$d" ] || { echo "sandbox: $d is not a folder" >&2; exit 2; }
done
home_dir=$(realpath "$home_dir")
tmp_dir=$(realpath "$tmp_dir")

# Physical paths, outermost first, each once: a path inside another kept one
# comes along with it.
resolved=()
while IFS= read -r k; do
  inner=
  for r in "${resolved[@]}"; do
    case $k in "$r" | "$r"/*) inner=1 ;; esac
  done
  [ -z "$inner" ] && resolved+=("$k")
done < <(for k in "${keep[@]}"; do realpath -m "$k"; done | LC_ALL=C sort -u)

inside=(unshare --mount --propagation private --
  bash "${BASH_SOURCE[0]}" --inside "$real_home" "$home_dir" "$tmp_dir" "$all_users" "${resolved[@]}" -- "$@")
export QV_SANDBOX_HOME="$real_home"
# With both folders given there is nothing to clean up: the program takes
# this process's place, so that its caller may signal it.
[ -z "$work" ] && exec "${inside[@]}"
status=0
"${inside[@]}" || status=$?
rm -rf "$work"
exit $status
