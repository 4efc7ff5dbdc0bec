#!/usr/bin/env bash
# Cross-builds libcrypto.a, libssl.a and their headers for mingw-w64 from Debian's own openssl
# source package, into the prefix named in mingw-openssl.conf. The version is the newest of the
# configured series that Debian offers (security archive included); the prefix is rebuilt when
# that changes or a library is missing. When the archive serves the newest version's upstream
# tarball but not Debian's part of it (its .dsc and patches), that tarball is built alone, with a
# warning, once its SHA-256 matches the signed index: that release's own fixes are in, the ones
# Debian added on top are not (the binary package's changelog names them). When not even that
# can be had this fails, unless mingw-openssl.conf (or the environment)
# names the one older version accepted in its place. The system's apt configuration is left
# untouched: the source comes through a private apt state with deb-src twins of the machine's
# own entries.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# The environment's fallback, even an empty one, wins over the file's.
env_fallback=${VARKELO_MINGW_OPENSSL_FALLBACK-unset}
# shellcheck source=mingw-openssl.conf
. "$here/mingw-openssl.conf"
prefix=$VARKELO_MINGW_OPENSSL_PREFIX
series=$VARKELO_MINGW_OPENSSL_SERIES
fallback=${VARKELO_MINGW_OPENSSL_FALLBACK:-}
[ "$env_fallback" = unset ] || fallback=$env_fallback
stamp=$prefix/debian-source-version
# Present when the build is of the upstream tarball alone: Debian's patches are not in it.
upstream_note=$prefix/debian-source-note
# The directories compiled into the library are Windows ones only an administrator can write: a
# path of the build machine would be looked up on the user's current drive, where anyone may
# create it and plant a configuration, roots or a module. (Configure takes a C: path as relative,
# hence the relative --openssldir.) No configuration file is read at start, and no engine or
# module is ever loaded from disk.
options=(mingw64 no-shared no-tests no-engine no-dso no-module no-autoload-config
  --cross-compile-prefix=x86_64-w64-mingw32- CC=gcc-posix
  "--prefix=C:/Program Files/OpenSSL" --openssldir=ssl --libdir=lib)
jobs=${VARKELO_JOBS:-$(nproc)}

warn() { printf '\n*** WARNING: %s\n\n' "$*" >&2; }
die() { printf '\n*** ERROR: %s\n\n' "$*" >&2; exit 1; }

start=$(date +%s)
work=$(mktemp -d /var/tmp/varkelo-mingw-openssl.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # apt's download user must reach its partial folders

. "$here/debian-source.sh"
debian_source_apt "$work" || die "apt-get update of the deb-src entries failed"

in_series() { case "$1" in "$series".*) return 0 ;; *) return 1 ;; esac; }
newest=$(apt-cache "${apt_private[@]}" showsrc openssl 2>/dev/null | sed -n 's/^Version: //p' |
  while read -r v; do in_series "$v" && echo "$v"; done | sort -V | tail -n 1)
[ -n "$newest" ] || die "the archive offers no openssl $series source package"
if [ -n "$fallback" ]; then
  in_series "$fallback" || die "VARKELO_MINGW_OPENSSL_FALLBACK=$fallback is not of the $series series"
  dpkg --compare-versions "$fallback" lt "$newest" || fallback=
fi

# The stamp: the version, then the options it was configured with (new options, new build).
stamp_text() { printf '%s\n%s\n' "$1" "${options[*]}"; }
built_ok() {
  [ -f "$stamp" ] && [ -f "$prefix/lib/libcrypto.a" ] && [ -f "$prefix/lib/libssl.a" ] &&
    [ -f "$prefix/include/openssl/ssl.h" ] && [ -f "$prefix/LICENSE.txt" ] &&
    [ "$(cat "$stamp")" = "$(stamp_text "$1")" ]
}
if built_ok "$newest" && [ ! -f "$upstream_note" ]; then
  echo "mingw OpenSSL $newest (the newest Debian offers) already in $prefix"
  exit 0
fi

# Fetches and unpacks Debian's source package of version $1 (patches applied); apt checks every
# file against the signed index. Leaves the tree's path in $src.
fetch() {
  rm -rf "$work/src" && mkdir "$work/src"
  src=
  if (cd "$work/src" && apt-get "${apt_private[@]}" -q source "openssl=$1") >"$work/fetch.log" 2>&1; then
    src=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -n 1)
    [ -n "$src" ] && [ -x "$src/Configure" ] && return 0
  fi
  src=
  return 1
}

# After a failed fetch of version $1: its upstream tarball, if apt got it and it is the one the
# signed index names. Leaves the unpacked tree's path in $src.
fetch_upstream() {
  local tarball sum want
  src=
  tarball=$(find "$work/src" -maxdepth 1 -name "openssl_${1%%-*}.orig.tar.gz" | head -n 1)
  [ -n "$tarball" ] || return 1
  want=$(apt-cache "${apt_private[@]}" showsrc openssl |
    awk -v v="$1" -v f="$(basename "$tarball")" '/^Package:/ { p = 0 } /^Version:/ { p = ($2 == v) }
      /^Checksums-Sha256:/ { c = p; next } /^[^ ]/ { c = 0 } c && $3 == f { print $1 }' | head -n 1)
  sum=$(sha256sum "$tarball" | cut -d' ' -f1)
  [ -n "$want" ] && [ "$sum" = "$want" ] || return 1
  tar -xzf "$tarball" -C "$work/src" || return 1
  src=$work/src/openssl-${1%%-*}
  [ -x "$src/Configure" ] || { src=; return 1; }
}

if fetch "$newest"; then
  version=$newest
elif built_ok "$newest" && [ -f "$upstream_note" ]; then
  echo "mingw OpenSSL $newest, $(cat "$upstream_note") (the newest Debian offers) already in $prefix"
  exit 0
elif why=$(grep -E '^(E|Err):' "$work/fetch.log" | head -n 8 || true) && fetch_upstream "$newest"; then
  warn "Debian's part of openssl $newest (its .dsc and patches) cannot be fetched:
$why
Building its upstream tarball alone, which matches the signed index: the upstream release's
own security fixes are in; the fixes and changes Debian's patches add on top (libssl3's
changelog.Debian names them) are NOT, until the archive serves $newest in full."
  version=$newest
  note="upstream source only"
else
  if [ -z "$fallback" ]; then
    die "Debian's openssl $newest source package (the newest of $series) cannot be fetched:
$why
Not building an older source in its place. Name one that the archive serves in full, if an older
build is acceptable for now, in VARKELO_MINGW_OPENSSL_FALLBACK (tools/mingw-openssl.conf or the
environment)."
  fi
  warn "Debian's openssl $newest source package (the newest of $series) cannot be fetched:
$why
Building the accepted fallback $fallback instead: the Windows build misses the security fixes
between the two until the archive serves $newest in full."
  if built_ok "$fallback"; then
    echo "mingw OpenSSL $fallback (accepted fallback) already in $prefix"
    exit 0
  fi
  fetch "$fallback" || die "the accepted fallback openssl $fallback cannot be fetched either:
$(grep -E '^(E|Err):' "$work/fetch.log" | head -n 8 || true)"
  version=$fallback
fi

cd "$src"
./Configure "${options[@]}" >"$work/configure.log" 2>&1 || { tail -n 30 "$work/configure.log" >&2; exit 1; }
# Its own warnings are no concern of ours; shown only when the build fails.
# The generated headers first: one parallel make of both goals may compile before they exist.
if ! { make -s -j "$jobs" build_generated && make -s -j "$jobs" libcrypto.a libssl.a; } >"$work/make.log" 2>&1; then
  tail -n 50 "$work/make.log" >&2
  exit 1
fi

rm -rf "$prefix.new"
mkdir -p "$prefix.new/lib" "$prefix.new/include"
cp libcrypto.a libssl.a "$prefix.new/lib/"
cp -r include/openssl "$prefix.new/include/"
cp LICENSE.txt "$prefix.new/"  # it goes into the Windows package
stamp_text "$version" >"$prefix.new/debian-source-version"
[ -z "${note:-}" ] || echo "$note" >"$prefix.new/debian-source-note"
rm -rf "$prefix.old"
[ -e "$prefix" ] && mv "$prefix" "$prefix.old"
mv "$prefix.new" "$prefix"
rm -rf "$prefix.old"
echo "mingw OpenSSL $version (libcrypto, libssl) built into $prefix in $(($(date +%s) - start)) s"
