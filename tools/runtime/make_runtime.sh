#!/usr/bin/env bash
# make_runtime.sh JDK_HOME MODULES OUT WORK [UNPACK200]
# Makes the runtime bundle OUT (OUT/Contents/Home, OUT/Contents/MacOS, and
# OUT/Contents/Info.plist) from JDK_HOME with jlink, with the tool UNPACK200
# as its bin/unpack200. Rebuilds from scratch.
set -euo pipefail
jdk=$1 modules=$2 out=$3 work=$4 unpack200=${5:-}

rm -rf "$out" "$work"
mkdir -p "$out/Contents/MacOS" "$work"
home=$out/Contents/Home
# No performance-data folder in the machine's /tmp, also from the JVM that
# jlink starts to dump the class-data archive.
JAVA_TOOL_OPTIONS=-XX:-UsePerfData "$jdk/bin/jlink" -J-XX:-UsePerfData --add-modules "$modules" --strip-debug --no-header-files --no-man-pages \
  --generate-cds-archive --output "$home" >/dev/null

if [ -n "$unpack200" ]; then
  install -m 755 "$unpack200" "$home/bin/unpack200"
fi

# The bundle's executable is a link to the runtime's launcher library,
# relative so that it survives moves of the bundle.
ln -s ../Home/lib/libjli.so "$out/Contents/MacOS/libjli.so"
cat >"$out/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>libjli.so</string>
	<key>CFBundleIdentifier</key>
	<string>com.quvelta.testjre</string>
	<key>CFBundleName</key>
	<string>QuveltaTestJRE</string>
	<key>CFBundlePackageType</key>
	<string>BNDL</string>
</dict>
</plist>
PLIST
rm -rf "$work"
