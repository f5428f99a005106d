#!/usr/bin/env bash
# Runs the README's Gradle example (the Groovy DSL one) as its reader would:
# its build.gradle and its shell block in a new folder, with Debian's Gradle
# 4.4.1 offline and the build's packager on the PATH. The bundle it makes
# must start the project's own jar.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${QV_BUILD_DIR:?}" "${QV_SOURCE_DIR:?}"
readme=$QV_SOURCE_DIR/README.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/hello gradle"
cd "$work/hello gradle"
bash "$here/readme_blocks.sh" "$readme" "From a Gradle build" groovy >build.gradle
bash "$here/readme_blocks.sh" "$readme" "From a Gradle build" sh >"$work/commands.sh"
export PATH="$QV_BUILD_DIR/packager:$PATH"
# No Gradle daemon may outlive the test.
export GRADLE_OPTS="-Dorg.gradle.daemon=false"
bash -euo pipefail "$work/commands.sh" >"$work/out.txt" 2>&1 || {
  echo "The Gradle example failed (status $?). The end of its output:"
  tail -n 60 "$work/out.txt"
  exit 1
}
grep -q '^Hello from Gradle!$' "$work/out.txt" || {
  echo "The bundle did not start the project's jar. The end of the output:"
  tail -n 30 "$work/out.txt"
  exit 1
}
[ -f build/app/hello.jar ] || { echo "build/app holds no hello.jar"; ls -la build/app; exit 1; }
unzip -p build/app/hello.jar META-INF/MANIFEST.MF | grep -q '^Main-Class: com.example.Hello' || {
  echo "hello.jar has no Main-Class"
  exit 1
}
echo "The Gradle example made a bundle that starts the project's jar."
