#!/usr/bin/env bash
# Installs, from Debian's packages, everything the build, the tests and the demo need.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev openssl osslsigncode
  libfltk1.3-dev libxcursor-dev libxinerama-dev libxft-dev libxrender-dev libfontconfig1-dev
  xvfb xauth x11-utils imagemagick pngcheck fonts-wqy-zenhei fontconfig
  clang libclang-rt-14-dev
  curl wget nginx-light tinyproxy-bin procps time strace
  g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev debootstrap lintian groff-base
  fonts-wine
)
# OpenSSL is never left behind: these come at the newest version Debian offers, security
# archive included, whatever is installed.
newest=(libssl-dev libssl3 openssl)
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
candidate() { apt-cache policy "$1" | sed -n 's/^  Candidate: //p'; }
installed() {
  dpkg-query -W -f='${Status} ${Version}' "$1" 2>/dev/null | sed -n 's/^install ok installed //p'
}
want=()
for p in "${pkgs[@]}"; do
  case " ${newest[*]} " in *" $p "*) continue ;; esac
  [ -n "$(installed "$p")" ] || want+=("$p")
done
for p in "${newest[@]}"; do
  c=$(candidate "$p")
  [ -n "$c" ] && [ "$c" != "(none)" ] || { echo "install-deps: Debian offers no $p" >&2; exit 1; }
  [ "$(installed "$p")" = "$c" ] || want+=("$p=$c")
done
if [ ${#want[@]} -gt 0 ]; then
  apt-get install -y -qq --no-install-recommends "${want[@]}"
fi
for p in "${newest[@]}"; do
  c=$(candidate "$p") i=$(installed "$p")
  [ "$i" = "$c" ] || { echo "install-deps: $p is $i, not the newest Debian offers ($c)" >&2; exit 1; }
done
echo "OpenSSL from Debian: $(installed libssl-dev)"

# The tests look up "localhost"; a bare system image may come without /etc/hosts.
if ! getent ahostsv4 localhost >/dev/null 2>&1; then
  printf '127.0.0.1\tlocalhost\n' >> /etc/hosts
fi

# libcrypto and libssl for the Windows build, from Debian's own openssl source.
bash "$(dirname "$0")/mingw-openssl.sh"
