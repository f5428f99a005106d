#!/bin/sh
# unpack200 PACKED JAR: unpacks a pack200 file (plain or gzip) into a jar.
# The Java program that does it is the jar appended to this script. Inside a
# runtime (bin/unpack200 beside bin/java) it runs on that runtime's java,
# elsewhere on the system's.
self=$0
case $self in
  */*) here=${self%/*} ;;
  *) here=. ;;
esac
if [ -x "$here/java" ]; then
  java=$here/java
elif command -v java >/dev/null 2>&1; then
  java=java
else
  java=/usr/lib/jvm/default-java/bin/java
fi
# No performance-data file: a short-lived tool has no use for one in /tmp.
exec "$java" -XX:TieredStopAtLevel=1 -XX:+UseSerialGC -XX:-UsePerfData -cp "$self" com.quvelta.tools.Unpack200 "$@"
exit 1
# The jar follows.
