#!/usr/bin/env bash
# Runs the README's Maven example as its reader would: its pom.xml and its
# shell block in a new folder, with Debian's Maven offline (Debian's plugins
# from /usr/share/maven-repo) and the build's packager on the PATH. The
# bundle it makes must start the project's own jar.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${QV_BUILD_DIR:?}" "${QV_SOURCE_DIR:?}"
readme=$QV_SOURCE_DIR/README.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/hello maven"
cd "$work/hello maven"
bash "$here/readme_blocks.sh" "$readme" "From a Maven build" xml >pom.xml
bash "$here/readme_blocks.sh" "$readme" "From a Maven build" sh >"$work/commands.sh"
export PATH="$QV_BUILD_DIR/packager:$PATH"
bash -euo pipefail "$work/commands.sh" >"$work/out.txt" 2>&1 || {
  echo "The Maven example failed (status $?). The end of its output:"
  tail -n 60 "$work/out.txt"
  exit 1
}
grep -q '^Hello from Maven!$' "$work/out.txt" || {
  echo "The bundle did not start the project's jar. The end of the output:"
  tail -n 30 "$work/out.txt"
  exit 1
}
# What the pom promises: the project's jar, with its Main-Class, in
# target/app, and nothing was fetched from a network.
[ -f target/app/hello-1.jar ] || { echo "target/app holds no hello-1.jar"; ls -la target/app; exit 1; }
unzip -p target/app/hello-1.jar META-INF/MANIFEST.MF | grep -q '^Main-Class: com.example.Hello' || {
  echo "hello-1.jar has no Main-Class"
  exit 1
}
# (Maven says "Downloading" for what it copies from the file: mirror too.)
if grep 'Downloading from' "$work/out.txt" | grep -v ' file:///usr/share/maven-repo/'; then
  echo "Maven fetched the above from elsewhere than Debian's repository"
  exit 1
fi
echo "The Maven example made a bundle that starts the project's jar."
