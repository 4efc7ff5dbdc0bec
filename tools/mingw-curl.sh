#!/usr/bin/env bash
# mingw-curl.sh OUT: cross-builds curl.exe for mingw-w64 from Debian's own curl source package (the
# newest the archive offers, security archive included) into OUT, for the benches that run curl
# beside the Windows build under Wine. Plain http only: no TLS library, no compression, no
# other protocol a bench needs. Kept while OUT's stamp names the same version.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(realpath -m "$1")
die() { printf '\n*** ERROR: %s\n\n' "$*" >&2; exit 1; }

work=$(mktemp -d /var/tmp/varkelo-mingw-curl.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work" # apt's download user must reach its partial folders
. "$here/debian-source.sh"
debian_source_apt "$work" || die "apt-get update of the deb-src entries failed"
version=$(apt-cache "${apt_private[@]}" showsrc curl 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n 1)
[ -n "$version" ] || die "the archive offers no curl source package"
stamp="$version with its threads DLL"
if [ -x "$out/curl.exe" ] && [ -f "$out/libwinpthread-1.dll" ] && [ "$(cat "$out/debian-source-version" 2>/dev/null)" = "$stamp" ]; then
  echo "curl.exe $version already in $out"
  exit 0
fi
mkdir -p "$work/src"
(cd "$work/src" && apt-get "${apt_private[@]}" -q source "curl=$version") >"$work/fetch.log" 2>&1 ||
  { tail -n 20 "$work/fetch.log" >&2; die "Debian's curl $version source package cannot be fetched"; }
src=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -n 1)
[ -n "$src" ] && [ -x "$src/configure" ] || die "no curl source tree in $work/src"
triple=$(sed -n 's/^set(VARKELO_MINGW_TRIPLE \(.*\))$/\1/p' "$here/cmake/mingw-w64.cmake")
cd "$src"
./configure --host="$triple" CC="$triple-gcc-posix" --disable-shared --enable-static --without-ssl \
  --without-zlib --without-brotli --without-zstd --without-libpsl --without-nghttp2 --without-libidn2 \
  --without-librtmp --without-libssh2 --without-libgsasl --disable-ldap --disable-ldaps --disable-rtsp \
  --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smtp \
  --disable-gopher --disable-mqtt --disable-smb --disable-manual --disable-docs \
  >"$work/configure.log" 2>&1 || { tail -n 30 "$work/configure.log" >&2; die "curl's configure failed"; }
make -j "${VARKELO_JOBS:-$(nproc)}" >"$work/make.log" 2>&1 || { tail -n 40 "$work/make.log" >&2; die "curl did not build"; }
mkdir -p "$out"
"$triple-strip" -o "$out/curl.exe" src/curl.exe
# The posix compiler's threads library is a DLL that curl.exe loads from beside itself.
cp "/usr/$triple/lib/libwinpthread-1.dll" "$out/"
echo "$stamp" >"$out/debian-source-version"
echo "curl.exe $version built into $out"
