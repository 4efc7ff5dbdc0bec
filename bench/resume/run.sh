#!/usr/bin/env bash
# The resume bench: a signed 64 MiB installer from a private nginx on 127.0.0.1, through a relay
# that cuts each connection once CUT MiB of the answer have gone back. The whole updater, both
# builds (the product's settings, which ask for the rest with waits of 1, 2, 4, 8 and 16 s; the
# Windows build under Wine), against `curl -C - -o` run again after each cut, as a user would
# resume by hand, then `osslsigncode verify` (on Linux, and curl.exe built from Debian's source
# under the same Wine); and all again through the relay with no cut.
# The installer is a Windows program that leaves a marker when it is started
# (tests/e2e/win/Marker.cpp, with bench/resume/Ballast.cpp for its size), so the Windows
# updater's "open" is seen as under Windows; the Linux build's goes to a stand-in xdg-open.
# Medians of REPS runs. Prints a table and writes it to bench/resume/RESULTS.md.
#
#   bash bench/resume/run.sh [--reps N] [--cut MIB] [--out FILE]
#
# As root it first installs what it needs (tools/install-deps.sh). Everything it starts and
# every file it makes lives in temporary folders that are removed on exit, the builds aside.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

reps=3
cut_mib=11 # 64 MiB in six answers: five cuts, the most the updater resumes
out=$root/bench/resume/RESULTS.md
publisher="Varkelo Software"
while [ $# -gt 0 ]; do
    case $1 in
    --reps) reps=$2; shift 2 ;;
    --cut) cut_mib=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: $0 [--reps N] [--cut MIB] [--out FILE]" >&2; exit 2 ;;
    esac
done
source "$root/bench/common.sh"
bench_start "$reps" 1 20
[[ $cut_mib =~ ^[0-9]+$ ]] && [ "$cut_mib" -ge 1 ] || die "--cut takes a number of MiB"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/varkelo-resume.XXXXXX")
# Wine shows a folder with the sticky bit (/tmp) as one everyone may change, and the Windows
# updater refuses to name an installer below one: its downloads go to the home folder.
mkdir -p "$HOME/.cache"
wdl=$(mktemp -d "$HOME/.cache/varkelo-resume.XXXXXX")
relay_pid=
cleanup() {
    [ -n "$relay_pid" ] && { kill "$relay_pid" 2>/dev/null || true; wait "$relay_pid" 2>/dev/null || true; }
    nginx_stop
    ! declare -F bench_wine_stop >/dev/null || bench_wine_stop
    rm -rf "$tmp" "$wdl"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
chmod 755 "$tmp"
www=$tmp/www dl=$tmp/dl pki=$tmp/pki
mkdir -p "$www" "$dl" "$pki" "$tmp/stub" "$tmp/bin"

build=$root/build/bench-resume
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6
log "building the helpers in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARKELO_BUILD_TESTS=OFF \
    -DVARKELO_BUILD_BENCH=ON >"$tmp/cmake.log" 2>&1 &&
    cmake --build "$build" -j "$jobs" --target varkelo-bench-port varkelo-bench-cut \
        >>"$tmp/cmake.log" 2>&1 || { tail -n 30 "$tmp/cmake.log" >&2; die "the helpers did not build"; }
cut_bin=$build/bench/resume/varkelo-bench-cut
port_bin=$build/bench/compare/varkelo-bench-port

# The installer (the marker program with its ballast) and Wine's desktop holder, with the
# compiler of the toolchain file.
mingw_triple=$(sed -n 's/^set(VARKELO_MINGW_TRIPLE \(.*\))$/\1/p' "$root/tools/cmake/mingw-w64.cmake")
mingw_cxx=$mingw_triple-g++-posix
log "building and signing a 64 MiB installer"
{
    "$mingw_cxx" -std=c++20 -O2 -Wall -Wextra -Werror -mwindows -static -s \
        -DVARKELO_BALLAST_BYTES=$(((64 << 20) - (64 << 10))) -o "$tmp/unsigned.exe" \
        "$root/tests/e2e/win/Marker.cpp" "$root/bench/resume/Ballast.cpp" &&
        "$mingw_cxx" -std=c++20 -O2 -Wall -Wextra -Werror -static -o "$tmp/bin/desktop.exe" \
            "$root/bench/wine/Desktop.cpp" &&
        bash "$root/tools/pki.sh" ca "$pki" root "Varkelo Bench Root" &&
        bash "$root/tools/pki.sh" cert "$pki" signer "$publisher" root codesign &&
        bash "$root/tools/pki.sh" sign "$pki" signer "$tmp/unsigned.exe" "$www/installer.exe"
} >"$tmp/pki.log" 2>&1 || { tail -n 20 "$tmp/pki.log" >&2; die "making the installer failed"; }
chmod -R a+rX "$www"
size=$(stat -c %s "$www/installer.exe")

port=
for _ in 1 2 3 4 5; do
    port=$("$port_bin")
    nginx_start "$port" "http://127.0.0.1:$port/installer.exe" "    access_log off;" \
        "        root $www;" && break
    port=
done
[ -n "$port" ] || die "nginx did not start"
relay_port=$("$port_bin")
url=http://127.0.0.1:$relay_port/installer.exe

# relay CUT_BYTES: the relay on its port in front of nginx, cutting each connection at CUT_BYTES (0: never).
relay() {
    if [ -n "$relay_pid" ]; then kill "$relay_pid"; wait "$relay_pid" 2>/dev/null || true; fi
    rm -f "$tmp/relay.port" "$tmp/count"
    "$cut_bin" "$relay_port" "$port" "$1" "$tmp/count" >"$tmp/relay.port" &
    relay_pid=$!
    local i
    for i in $(seq 50); do [ -s "$tmp/relay.port" ] && return 0; sleep 0.1; done
    die "the relay did not start"
}
relayed() { cat "$tmp/count" 2>/dev/null || echo 0; }

# Both builds as they ship: Release, stripped (under Wine a larger image costs its loading).
settings=(-DCMAKE_BUILD_TYPE=Release -DVARKELO_BUILD_TESTS=OFF -DVARKELO_BUILD_BENCH=OFF
    -DVARKELO_PUBLISHER="$publisher" -DVARKELO_DOWNLOAD_URL="$url" -DVARKELO_TRUST_ANCHORS="$pki/root.pem")
log "building varkelo-updater for Linux and for Windows, for $url"
app=$root/build/bench-resume-app
cmake -S "$root" -B "$app" -G Ninja "${settings[@]}" >"$tmp/app.log" 2>&1 &&
    cmake --build "$app" -j "$jobs" --target varkelo-updater >>"$tmp/app.log" 2>&1 ||
    { tail -n 30 "$tmp/app.log" >&2; die "varkelo-updater did not build"; }
winapp=$root/build/bench-resume-windows
cmake -S "$root" -B "$winapp" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/tools/cmake/mingw-w64.cmake" \
    "${settings[@]}" >"$tmp/winapp.log" 2>&1 &&
    cmake --build "$winapp" -j "$jobs" --target varkelo-updater >>"$tmp/winapp.log" 2>&1 ||
    { tail -n 30 "$tmp/winapp.log" >&2; die "varkelo-updater.exe did not build"; }
strip -o "$tmp/bin/varkelo-updater" "$app/app/varkelo-updater"
"$mingw_triple-strip" -o "$tmp/bin/varkelo-updater.exe" "$winapp/app/varkelo-updater.exe"
updater=$tmp/bin/varkelo-updater
printf '#!/bin/sh\nprintf %%s "$1" > "%s/opened"\n' "$tmp" >"$tmp/stub/xdg-open"
chmod 755 "$tmp/stub/xdg-open"

log "building curl.exe from Debian's curl source"
bash "$root/tools/mingw-curl.sh" "$root/build/bench-mingw-curl" >"$tmp/curl.log" 2>&1 ||
    { tail -n 30 "$tmp/curl.log" >&2; die "curl.exe did not build"; }
curl_exe=$root/build/bench-mingw-curl/curl.exe

. "$root/bench/wine/prefix.sh"
log "making the Wine prefix and starting its server"
bench_wine_prefix "$winapp/wine-prefix" "$tmp/bin/desktop.exe"

TIMEFORMAT='%R %U %S'
# run_linux: wall, CPU and bytes relayed of one run of the Linux build; stops the bench unless it
# opened the file whole.
run_linux() {
    rm -f "$dl/new.exe" "$tmp/opened"
    local before t
    before=$(relayed)
    t=$( { time env -u DISPLAY PATH="$tmp/stub:$PATH" "$updater" "$dl/new.exe" 2>"$tmp/upd.err"; } 2>&1 )
    [ -f "$tmp/opened" ] && cmp -s "$dl/new.exe" "$www/installer.exe" ||
        { cat "$tmp/upd.err" >&2; die "the updater did not open the installer"; }
    set -- $t
    echo "$1 $(awk -v u="$2" -v s="$3" 'BEGIN { print u + s }') $(( $(relayed) - before ))"
}
# run_windows: the same for the Windows build under Wine; its CPU is the Wine process's and that
# of every other process of the prefix over the run (wineserver and Wine's services). The
# installer it opens writes "<its path>.opened" once it runs.
run_windows() {
    local target=$wdl/new.exe before t i own
    rm -f "$target" "$target.opened"
    before=$(relayed)
    # shellcheck disable=SC2046
    cpu_each $(prefix_pids) >"$tmp/o0"
    t=$( { time timeout -k 5 300 "${wine_cmd[@]}" "$tmp/bin/varkelo-updater.exe" "$(echo "Z:$target" | tr / '\\')" \
        </dev/null >"$tmp/upd.err" 2>&1; } 2>&1 ) || { cat "$tmp/upd.err" >&2; die "the Windows updater failed"; }
    # shellcheck disable=SC2046
    cpu_each $(prefix_pids) >"$tmp/o1"
    for i in $(seq 300); do [ -s "$target.opened" ] && break; sleep 0.2; done
    [ -s "$target.opened" ] && cmp -s "$target" "$www/installer.exe" ||
        { cat "$tmp/upd.err" >&2; die "the Windows updater did not open the installer"; }
    set -- $t
    own=$(awk -v u="$2" -v s="$3" 'BEGIN { print u + s }')
    echo "$1 $(awk -v o="$own" -v w="$(cpu_delta "$tmp/o0" "$tmp/o1")" 'BEGIN { print o + w / 1e9 }') \
$(( $(relayed) - before )) $own"
}
# run_wcurl: the same for curl.exe under Wine (its CPU counted as the Windows build's is), then
# the same osslsigncode verify.
run_wcurl() {
    local target=$wdl/c.exe before t own
    rm -f "$target"
    before=$(relayed)
    # shellcheck disable=SC2046
    cpu_each $(prefix_pids) >"$tmp/o0"
    t=$( { time ( n=0; until timeout -k 5 120 "${wine_cmd[@]}" "$curl_exe" -s -C - -o "$(echo "Z:$target" | tr / '\\')" \
                     "$url" </dev/null >/dev/null 2>&1; do n=$((n + 1)); [ $n -lt 50 ] || exit 1; done;
                 osslsigncode verify -CAfile "$pki/root.pem" -in "$target" >/dev/null ); } 2>&1 ) ||
        die "curl.exe did not get a verified file"
    # shellcheck disable=SC2046
    cpu_each $(prefix_pids) >"$tmp/o1"
    cmp -s "$target" "$www/installer.exe" || die "curl.exe's file differs"
    set -- $t
    own=$(awk -v u="$2" -v s="$3" 'BEGIN { print u + s }')
    echo "$1 $(awk -v o="$own" -v w="$(cpu_delta "$tmp/o0" "$tmp/o1")" 'BEGIN { print o + w / 1e9 }') \
$(( $(relayed) - before )) $own"
}
# run_curl: the same for curl -C - run again until it has the file, then osslsigncode verify.
run_curl() {
    rm -f "$dl/c.exe"
    local before t
    before=$(relayed)
    t=$( { time ( n=0; until curl -s -C - -o "$dl/c.exe" "$url"; do n=$((n + 1)); [ $n -lt 50 ] || exit 1; done;
                 osslsigncode verify -CAfile "$pki/root.pem" -in "$dl/c.exe" >/dev/null ); } 2>&1 ) ||
        die "curl did not get a verified file"
    cmp -s "$dl/c.exe" "$www/installer.exe" || die "curl's file differs"
    set -- $t
    echo "$1 $(awk -v u="$2" -v s="$3" 'BEGIN { print u + s }') $(( $(relayed) - before ))"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A wall cpu bytes own
tools=(linux windows curl wcurl)
for mode in cut whole; do
    if [ "$mode" = cut ]; then relay $((cut_mib << 20)); else relay 0; fi
    for r in $(seq "$reps"); do
        # Each turn starts one tool further on, so none always runs first.
        for i in 0 1 2 3; do
            tool=${tools[$(((i + r) % 4))]}
            log "$tool, $mode, run $r"
            "run_$tool" >>"$tmp/$tool-$mode"
        done
    done
    for tool in "${tools[@]}"; do
        wall[$tool-$mode]=$(cut -d' ' -f1 "$tmp/$tool-$mode" | median)
        cpu[$tool-$mode]=$(cut -d' ' -f2 "$tmp/$tool-$mode" | median)
        bytes[$tool-$mode]=$(cut -d' ' -f3 "$tmp/$tool-$mode" | median)
    done
    own[$mode]=$(cut -d' ' -f4 "$tmp/windows-$mode" | median)
    own[wcurl-$mode]=$(cut -d' ' -f4 "$tmp/wcurl-$mode" | median)
done
cuts=$(( (size - 1) / (cut_mib << 20) ))
waits=$(( (1 << cuts) - 1 ))
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
# Per cut: the wall time lost (the updaters' waits aside) and the CPU the cuts added.
lost() { calc "(${wall[$1-cut]} - ${2:-0} - ${wall[$1-whole]}) / $cuts"; }
added() { calc "(${cpu[$1-cut]} - ${cpu[$1-whole]}) / $cuts"; }
row() { # TOOL MODE LABEL CURL: CURL is the curl of the same platform
    printf '| %s | %s | %.3f | %.3f | %s | %s |\n' "$3" "$2" "${wall[$1-$2]}" "${cpu[$1-$2]}" \
        "$(calc "${cpu[$1-$2]} / ${cpu[$4-$2]}")" "$(calc "${bytes[$1-$2]} / $size")"
}
{
    echo "# Resuming a download"
    echo
    echo "Run on $(date -u '+%Y-%m-%d %H:%M') UTC from commit $(git -C "$root" rev-parse --short HEAD): $(nproc) cores," \
        "load average $(cut -d' ' -f1-3 /proc/loadavg); nginx $("$nginx" -v 2>&1 | sed 's|.*/||')," \
        "curl $(curl --version | head -n 1 | cut -d' ' -f2), $(wine64_version)."
    echo
    echo "A signed installer of $size bytes from nginx through a relay on 127.0.0.1 that cuts each"
    echo "connection once $cut_mib MiB of its answer have gone back ($cuts cuts), and through the same relay"
    echo "with no cut. Medians of $reps runs. \`varkelo-updater\` is the product's build, Release and"
    echo "stripped, for Linux and for Windows (under Wine, null display driver, the session's desktop"
    echo "held): a 1 s start, then waits of 1, 2, 4, ... s before each further request, $waits s for $cuts"
    echo "cuts; each run ends with the installer started by the shell's \"open\". \`curl\` is"
    echo "\`curl -C - -o\` run again at once after each cut, then \`osslsigncode verify\`; \`curl.exe\` the"
    echo "same with curl $(cut -d' ' -f1 "$root/build/bench-mingw-curl/debian-source-version") built for Windows from Debian's source"
    echo "(tools/mingw-curl.sh) under the same Wine. CPU is user plus system time of everything each"
    echo "one ran, under Wine with every other process of the bench's Wine prefix over the run"
    echo "(wineserver and Wine's services), and is set against the curl of the same platform; bytes are all that came"
    echo "back through the relay, heads included, over the file's size. A cut every 8 MiB would need"
    echo "seven further requests for 64 MiB, two more than the updater makes: the default cut gives it"
    echo "its five."
    echo
    echo "| tool | relay | wall s | CPU s | CPU × curl | bytes × file |"
    echo "|---|---|---:|---:|---:|---:|"
    for mode in cut whole; do
        row linux "$mode" "updater, Linux" curl
        row curl "$mode" "curl, Linux" curl
        row windows "$mode" "updater, Windows under Wine" wcurl
        row wcurl "$mode" "curl.exe, under Wine" wcurl
    done
    echo
    echo "Per cut, the waits aside: time lost $(lost linux "$waits") s by the Linux build, $(lost curl) s by curl,"
    echo "$(lost windows "$waits") s by the Windows build and $(lost wcurl) s by curl.exe; CPU added"
    echo "$(added linux) s, $(added curl) s, $(added windows) s and $(added wcurl) s. The Windows build's own Wine process"
    echo "took ${own[cut]} s with the cuts and ${own[whole]} s without, curl.exe's Wine processes"
    echo "${own[wcurl-cut]} s and ${own[wcurl-whole]} s; the rest is the prefix's other processes."
} | tee "$out"
