#!/usr/bin/env bash
# readme_blocks.sh README SECTION LANGUAGE: prints the code blocks of the
# given language (```LANGUAGE) that stand in the README's section SECTION
# (the text of its "## " or "### " heading, up to the next heading of the
# same or a higher level), in order, one after the other: what a reader of
# that section types. Fails when the section or such a block is not there,
# so that a renamed heading cannot make a test pass on nothing.
set -euo pipefail
readme=$1 section=$2 language=$3
awk -v section="$section" -v language="$language" '
  block && /^```[ \t]*$/ { block = 0; next }
  block { if (wanted) print; next }
  /^```/ { block = 1; wanted = inside && $0 == "```" language; blocks += wanted; next }
  /^#+ / {
    level = index($0, " ") - 1
    if (inside && level <= depth) inside = 0
    if (substr($0, level + 2) == section) { inside = 1; depth = level; found = 1 }
    next
  }
  END {
    if (!found) { print "readme_blocks: no section \"" section "\"" > "/dev/stderr"; exit 1 }
    if (!blocks) { print "readme_blocks: no " language " block in \"" section "\"" > "/dev/stderr"; exit 1 }
  }' "$readme"
