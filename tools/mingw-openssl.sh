#!/usr/bin/env bash
# Cross-builds libcrypto.a and its headers for mingw-w64 from Debian's own openssl source
# package, into the prefix named in mingw-openssl.conf. Does nothing when that prefix already
# holds a build of the configured series. The system's apt configuration is left untouched: the
# source comes through a private apt state with deb-src entries for the machine's own suites.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=mingw-openssl.conf
. "$here/mingw-openssl.conf"
prefix=$VARKELO_MINGW_OPENSSL_PREFIX
series=$VARKELO_MINGW_OPENSSL_SERIES
stamp=$prefix/debian-source-version
jobs=${VARKELO_JOBS:-$(nproc)}

if [ -f "$stamp" ] && [ -f "$prefix/lib/libcrypto.a" ] && [ -f "$prefix/include/openssl/opensslv.h" ]; then
  built=$(cat "$stamp")
  case "$built" in
    "$series".*) echo "mingw libcrypto $built already in $prefix"; exit 0 ;;
  esac
fi

start=$(date +%s)
work=$(mktemp -d /var/tmp/varkelo-mingw-openssl.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # apt's download user must reach its partial folders

# deb-src twins of the machine's own entries, one-line and deb822 alike.
mkdir -p "$work/apt/sources.list.d" "$work/apt/lists/partial" "$work/apt/cache/archives/partial"
: >"$work/apt/sources.list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$work/apt/sources.list"
done
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  sed 's/^Types:.*/Types: deb-src/' "$f" >"$work/apt/sources.list.d/$(basename "$f")"
done
apt_private=(
  -o Dir::Etc::SourceList="$work/apt/sources.list"
  -o Dir::Etc::SourceParts="$work/apt/sources.list.d"
  -o Dir::State::Lists="$work/apt/lists"
  -o Dir::Cache="$work/apt/cache"
  -o Dir::State::Status=/var/lib/dpkg/status
)
apt-get "${apt_private[@]}" -qq update

# The installed libssl-dev's version first, then whatever else of the series the archive holds.
versions=()
installed=$(dpkg-query -W -f='${Version}' libssl-dev 2>/dev/null || true)
[ -n "$installed" ] && versions+=("$installed")
while read -r v; do
  [ "$v" != "$installed" ] && versions+=("$v")
done < <(apt-cache "${apt_private[@]}" showsrc openssl 2>/dev/null | sed -n 's/^Version: //p' | sort -urV)

src=
for v in "${versions[@]}"; do
  case "$v" in "$series".*) ;; *) continue ;; esac
  rm -rf "$work/src" && mkdir "$work/src"
  if (cd "$work/src" && apt-get "${apt_private[@]}" -qq source "openssl=$v" >/dev/null 2>&1); then
    src=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -n 1)
    if [ -n "$src" ] && [ -x "$src/Configure" ]; then
      version=$v
      break
    fi
  fi
  echo "openssl source $v not available, trying another" >&2
  src=
done
[ -n "$src" ] || { echo "no openssl $series source package in the archive" >&2; exit 1; }

cd "$src"
./Configure mingw64 no-shared no-tests --cross-compile-prefix=x86_64-w64-mingw32- CC=gcc-posix \
  --prefix="$prefix" --libdir=lib >/dev/null
# Its own warnings are no concern of ours; shown only when the build fails.
# The generated headers first: one parallel make of both goals may compile before they exist.
if ! { make -s -j "$jobs" build_generated && make -s -j "$jobs" libcrypto.a; } >"$work/make.log" 2>&1; then
  tail -n 50 "$work/make.log" >&2
  exit 1
fi

rm -rf "$prefix.new"
mkdir -p "$prefix.new/lib" "$prefix.new/include"
cp libcrypto.a "$prefix.new/lib/"
cp -r include/openssl "$prefix.new/include/"
echo "$version" >"$prefix.new/debian-source-version"
rm -rf "$prefix"
mv "$prefix.new" "$prefix"
echo "mingw libcrypto $version built into $prefix in $(($(date +%s) - start)) s"
