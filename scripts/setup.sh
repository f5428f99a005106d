#!/usr/bin/env bash
# Installs the Debian packages the project needs. Quiet and quick when they
# are all there already; run as root (or through sudo).
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev
  libtomcrypt-dev libtommath-dev liblzma-dev xz-utils libzstd-dev
  libcurl4-openssl-dev ca-certificates
  libpng-dev libx11-dev
  openjdk-17-jdk-headless libcommons-compress-java libasm-java dpkg-dev
  nginx-light tinyproxy-bin
  xvfb x11-apps x11-xserver-utils netpbm
  libssl-dev
  util-linux clang-format
  # The man pages, and what the README's examples that tests/docs runs need:
  # Debian's Maven with the plugins its pom names, Debian's Gradle, and the
  # tools the steps use.
  help2man groff-base bsdextrautils
  maven libmaven-compiler-plugin-java libmaven-jar-plugin-java libmaven-resources-plugin-java
  libsurefire-java libmaven-dependency-plugin-java libexec-maven-plugin-java gradle
  curl iproute2 unzip
  # Info.plist read by Python's plistlib and the .icns by icns2png.
  python3 icnsutils
  # The applications of the end-to-end tests in tests/apps (xz.jar is named by
  # commons-compress.jar, which JOSM uses; RXTX brings a JNI library), xdotool
  # to find their windows, and stress-ng to load the machine for
  # tests/apps/first_start_faults.sh. TuxGuitar has a folder on its class path
  # and SWT's JNI libraries.
  jedit josm libxz-java freeplane gpsprune librxtx-java tuxguitar xdotool stress-ng
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # nginx is only started by the tests, on their own ports.
  systemctl disable --now nginx >/dev/null 2>&1 || true
  service nginx stop >/dev/null 2>&1 || true
fi

# Debian builds libcommons-compress-java without its pack200 classes; our
# unpack200 tool (tools/unpack200) compiles them from Debian's source package
# of the same version, kept here. apt fetches and checks it against the
# archive's signed index, through a private source list so that the
# machine's apt setup stays as it is.
pack200_src=${QV_PACK200_SOURCE:-/usr/local/src/libcommons-compress-java}
if [ ! -f "$pack200_src/.complete" ]; then
  version=$(dpkg-query -W -f='${Version}' libcommons-compress-java)
  work=$(mktemp -d)
  chmod 755 "$work"
  mkdir -p "$work/lists/partial"
  # The source entries mirror the machine's own Debian entries.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed -e 's/^Types:.*/Types: deb-src/' "$f" >"$work/sources.list.d-$(basename "$f")"
  done
  cat /etc/apt/sources.list.d/*.list /etc/apt/sources.list 2>/dev/null |
    sed -n -e 's/^deb \(.*\)/deb-src \1/p' >"$work/sources.list" || true
  mkdir -p "$work/parts"
  mv "$work"/sources.list.d-* "$work/parts/" 2>/dev/null || true
  apt_opts=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=$work/parts"
            -o "Dir::State::Lists=$work/lists")
  apt-get "${apt_opts[@]}" update -qq || true
  (cd "$work" && apt-get "${apt_opts[@]}" source -qq --download-only \
    "libcommons-compress-java=$version" >/dev/null 2>&1)
  (cd "$work" && dpkg-source -x --skip-patches ./*.dsc tree >/dev/null 2>&1)
  rm -rf "$pack200_src"
  mkdir -p "$(dirname "$pack200_src")"
  mv "$work/tree" "$pack200_src"
  touch "$pack200_src/.complete"
  rm -rf "$work"
fi
