#!/usr/bin/env bash
# make_font.sh > splash_font.inc: the glyphs of printable ASCII in netpbm's
# built-in proportional font, one C++ initialiser per character (code 32 to
# 126): its width and 15 rows, bit (width - 1 - x) of a row set where the
# pixel at x is ink. The splash image of a packaged application is drawn
# with them. Run again only to change the font.
set -euo pipefail
echo "// Made by packager/input/font/make_font.sh from netpbm's built-in font; do not edit."
for code in $(seq 32 126); do
  if [ "$code" -eq 32 ]; then
    echo "{4, {0,0,0,0,0,0,0,0,0,0,0,0,0,0,0}},  // ' '"
    continue
  fi
  char=$(printf "\\$(printf '%03o' "$code")")
  pbmtext -plain -nomargins -- "$char" | awk -v name="$code" '
    NR == 2 { width = $1; height = $2; next }
    NR > 2 {
      gsub(/[^01]/, "")
      bits = bits $0
    }
    END {
      if (height != 15) { print "unexpected glyph height " height > "/dev/stderr"; exit 1 }
      row = ""
      for (y = 0; y < height; y++) {
        v = 0
        for (x = 0; x < width; x++) v = v * 2 + substr(bits, y * width + x + 1, 1)
        row = row (y ? "," : "") v
      }
      printf "{%d, {%s}},  // %d\n", width, row, name
    }'
done
