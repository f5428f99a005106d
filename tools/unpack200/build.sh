#!/usr/bin/env bash
# build.sh JDK_HOME PACK200_SOURCE COMMONS_COMPRESS_JAR ASM_JARS TOOL_SOURCE OUT_DIR
# Builds OUT_DIR/unpack200 (the launcher with the jar appended) and
# OUT_DIR/pack200. The jar holds our program, the pack200 classes compiled
# from Debian's commons-compress source (left out of Debian's binary jar) and
# the rest of commons-compress, so that unpack200 needs nothing but a java.
set -euo pipefail
jdk=$1 src=$2 cc_jar=$3 asm_jars=$4 tool=$5 out=$6

work=$out/work
rm -rf "$work"
mkdir -p "$work/classes"
(cd "$work/classes" && "$jdk/bin/jar" -J-XX:-UsePerfData xf "$cc_jar" org)
# javac splits an argument file at blanks unless a name is quoted.
find "$src/src/main/java/org/apache/commons/compress/harmony" "$tool/src" -name '*.java' |
  sed -e 's/[\\"]/\\&/g' -e 's/.*/"&"/' >"$work/sources"
"$jdk/bin/javac" -J-XX:-UsePerfData -nowarn -Xlint:none -encoding UTF-8 --release 17 -d "$work/classes" \
  -cp "$cc_jar:$asm_jars" @"$work/sources" 2>"$work/javac.log" || {
  cat "$work/javac.log" >&2
  exit 1
}
"$jdk/bin/jar" -J-XX:-UsePerfData --create --file "$work/unpack200.jar" --main-class com.quvelta.tools.Unpack200 \
  -C "$work/classes" .
cat "$tool/launcher.sh" "$work/unpack200.jar" >"$out/unpack200.partial"
chmod 755 "$out/unpack200.partial"
mv "$out/unpack200.partial" "$out/unpack200"
sed "s|@ASM_JARS@|$asm_jars|" "$tool/pack200.sh" >"$out/pack200"
chmod 755 "$out/pack200"
rm -rf "$work"
