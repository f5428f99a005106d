#!/usr/bin/env bash
# make_man.sh PROGRAM DESCRIPTION OUT: writes OUT, the gzipped man page of
# PROGRAM, made by help2man from its --help and --version. The packager's
# --help only lists its commands, so each command's own --help becomes a
# part of the page's COMMANDS section, as the program prints it.
set -euo pipefail
program=$1 description=$2 out=$3
name=$(basename "$program")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Text printed as it is: roff's escape character doubled, and lines that
# would start a roff request guarded.
verbatim() { sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"; }

include=$work/include
{
  if [ "$name" = packager ]; then
    echo "[COMMANDS]"
    for command in $("$program" --help | awk '/^commands:/ {on = 1; next} on && NF == 0 {exit} on {print $1}'); do
      echo ".SS \"$name $command\""
      echo ".nf"
      "$program" "$command" --help | verbatim
      echo ".fi"
    done
  fi
  echo "[SEE ALSO]"
  echo "The README of the packaging tool, /usr/share/doc/quvelta/README.md where the Debian"
  echo "package installs it: installing, the bundle's layout, updates and the files on disk."
} >"$include"

# help2man runs the program through the shell, word by word: it is given a
# link of a name without blanks, in the work folder, for a build under a path
# with blanks (the program finds its parts through its resolved path).
ln -s "$program" "$work/$name"
(cd "$work" && help2man --no-info --section 1 --manual "Quvelta" --name "$description" \
  --include "$include" --output "$work/$name.1" "./$name")
gzip -9n <"$work/$name.1" >"$out.partial"
mv "$out.partial" "$out"
