#!/bin/sh
# draw_splash.sh OUT.png: the sample component's native splash image.
set -eu
pbmtext 'Quvelta sample' | pnmscale 3 2>/dev/null |
  pnmpad -white -left 30 -right 30 -top 50 -bottom 50 |
  pgmtoppm '#1a3d7c-#f4f6fb' | pnmtopng >"$1"
