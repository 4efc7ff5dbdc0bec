# Sourced by the scripts that build a Debian source package for mingw-w64 (mingw-openssl.sh,
# mingw-curl.sh): a private apt state whose sources are deb-src twins of the machine's own
# entries, one-line and deb822 alike (every stanza of a .sources file, the security suite's
# included), so that the system's apt configuration stays as it is.

# debian_source_apt WORK: the state under WORK/apt, its indexes fetched; its options for apt-get
# and apt-cache in the array apt_private. apt checks every file it then fetches against the
# signed index. Status 1 when the update fails.
debian_source_apt() {
  local work=$1 f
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
}
