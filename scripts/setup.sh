#!/usr/bin/env bash
# Installs the Debian packages the project needs. Quiet and quick when they
# are all there already; run as root (or through sudo).
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev
  libtomcrypt-dev libtommath-dev liblzma-dev xz-utils
  libcurl4-openssl-dev ca-certificates
  libpng-dev libx11-dev
  openjdk-17-jdk-headless libcommons-compress-java
  nginx-light
  xvfb x11-apps x11-xserver-utils netpbm
  libssl-dev
  util-linux clang-format
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# nginx is only started by the tests, on their own ports.
systemctl disable --now nginx >/dev/null 2>&1 || true
service nginx stop >/dev/null 2>&1 || true
