#!/usr/bin/env bash
# The package as a user gets it: the .deb that "cpack -G DEB" makes carries
# the copyright file, the README and a man page for each program in
# /usr/bin, made from the program's --help (each packager command's too);
# and a tools-only build installs the very tree that the whole build does.
set -euo pipefail
: "${QV_BUILD_DIR:?}" "${QV_SOURCE_DIR:?}" "${QV_CMAKE:?}" "${QV_CPACK:?}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

"$QV_CPACK" -G DEB -B "$work/deb" --config "$QV_BUILD_DIR/CPackConfig.cmake" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  exit 1
}
deb=$(ls "$work"/deb/quvelta_*_amd64.deb)
dpkg-deb -x "$deb" "$work/root"
doc=$work/root/usr/share/doc/quvelta
man=$work/root/usr/share/man/man1

# The copyright file, in Debian's format, with a stanza for the Apache
# Commons Compress classes that unpack200 carries.
copyright=$doc/copyright
if [ ! -f "$copyright" ]; then
  fail "no /usr/share/doc/quvelta/copyright"
else
  head -1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file is not in Debian's format"
  grep -A1 '^Files: usr/lib/quvelta/unpack200' "$copyright" | grep -q 'Apache Software Foundation' ||
    fail "the copyright file names no copyright for unpack200's Apache Commons Compress classes"
fi
cmp -s "$doc/README.md" "$QV_SOURCE_DIR/README.md" || fail "/usr/share/doc/quvelta/README.md is not the README"

# A man page per program of /usr/bin, rendered as man would, saying what
# the program's --help says.
render() { zcat "$1" | groff -man -Tascii -rLL=200n -rHY=0 2>/dev/null | col -bx; }
squash() { tr -s ' \n' ' '; }
for program in "$work"/root/usr/bin/*; do
  name=$(basename "$program")
  page=$man/$name.1.gz
  if [ ! -f "$page" ]; then
    fail "no man page for /usr/bin/$name"
    continue
  fi
  text=$(render "$page" | squash)
  version=$("$program" --version | awk '{print $NF}')
  [[ -n $version && $text == *"Quvelta $version"* ]] || fail "$name(1) does not name version $version"
  last=$("$program" --help | sed '/^ *$/d' | tail -1 | squash)
  [[ -n $last && $text == *"$last"* ]] || fail "$name(1) does not say what '$name --help' ends with: $last"
done
# The packager's page has a part for every command, as the command explains itself.
text=$(render "$man/packager.1.gz" | squash)
for command in $("$QV_BUILD_DIR/packager/packager" --help | awk '/^commands:/ {on = 1; next} on && NF == 0 {exit} on {print $1}'); do
  [[ $text == *"packager $command usage: packager $command"* ]] || fail "packager(1) has no part for '$command'"
  example=$("$QV_BUILD_DIR/packager/packager" "$command" --help | tail -1 | squash)
  [[ $text == *"$example"* ]] || fail "packager(1) leaves out the end of '$command --help': $example"
done

# The tools-only build installs the same files as the whole build.
"$QV_CMAKE" -S "$QV_SOURCE_DIR" -B "$work/tools" -DQV_TOOLS_ONLY=ON >"$work/tools.log" 2>&1 &&
  "$QV_CMAKE" --build "$work/tools" -j4 >>"$work/tools.log" 2>&1 || {
  tail -n 30 "$work/tools.log"
  exit 1
}
for folder in tests bench samples runtime/QuveltaTestJRE; do
  [ -e "$work/tools/$folder" ] && fail "the tools-only build made $folder"
done
"$QV_CMAKE" --install "$work/tools" --prefix "$work/only" >/dev/null
"$QV_CMAKE" --install "$QV_BUILD_DIR" --prefix "$work/whole" >/dev/null
if ! diff <(cd "$work/only" && find . | sort) <(cd "$work/whole" && find . | sort); then
  fail "the tools-only install differs from the whole build's (above: < tools-only, > whole)"
fi
[ -f "$work/only/share/man/man1/packager.1.gz" ] || fail "the tools-only build made no man page"

[ "$failures" = 0 ] || exit 1
echo "The package carries its copyright file, README and man pages; a tools-only build installs the same tree."
