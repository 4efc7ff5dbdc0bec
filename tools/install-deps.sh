#!/usr/bin/env bash
# Installs, from Debian's packages, everything the build, the tests and the demo need.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev openssl osslsigncode
  libfltk1.3-dev libxcursor-dev libxinerama-dev libxft-dev libxrender-dev libfontconfig1-dev
  xvfb xauth x11-utils imagemagick fonts-wqy-zenhei fontconfig
  clang libclang-rt-14-dev
  curl wget nginx-light procps time strace
  g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev
  fonts-wine
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The tests look up "localhost"; a bare system image may come without /etc/hosts.
if ! getent ahostsv4 localhost >/dev/null 2>&1; then
  printf '127.0.0.1\tlocalhost\n' >> /etc/hosts
fi

# libcrypto for the Windows build, from Debian's own openssl source.
bash "$(dirname "$0")/mingw-openssl.sh"
