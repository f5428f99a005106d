#!/bin/sh
# pack200 [-g] [-E0..9] PACKED JAR: packs a jar into a pack200 file, for
# tests that make pack200 entries. Uses the unpack200 beside it and the
# system's ASM library, on the system's java.
here=$(dirname "$0")
exec java -XX:TieredStopAtLevel=1 -XX:-UsePerfData -cp "$here/unpack200:@ASM_JARS@" com.quvelta.tools.Unpack200 --pack "$@"
