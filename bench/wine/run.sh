#!/usr/bin/env bash
# The Windows updater's CPU under Wine beside the Linux build's and beside the system's own HTTP
# stacks under the same Wine: idle in its window for 10 s (waiting for an answer that never
# comes), 8 MiB at 1 MiB/s and 64 MiB at full speed from a private nginx on 127.0.0.1, and a
# refused connection (start and end alone). The system's stacks run in two small programs of
# ours, built here with mingw-w64: WinHTTP (WinHttpGet.cpp) and URLDownloadToFileW, which goes
# through urlmon and WinINet (UrlDownload.cpp). Beside them our HTTP component alone, as the
# bench's varkelo-bench-get drives it (bench/compare/BenchGet.cpp): no window, no check, the file
# stored, as the system's stacks do. Wine's desktop is held for the whole bench
# (bench/wine/Desktop.cpp), as a Windows session always has one. Writes bench/wine/RESULTS.md and puts it into
# bench/RESULTS.md.
#
#   bash bench/wine/run.sh [--reps N]
#
# What is counted: for the Linux build, the updater's process; for a Windows program, its Wine
# process, from its rusage when the run ends with its exit, and every other process of the
# bench's Wine prefix (wineserver, winedevice, services.exe, explorer.exe and the other services
# Wine starts), as CPU time from /proc (the tasks' schedstat, nanoseconds), over the same run.
# The download is an installer signed by another publisher: the updater's check runs in full
# (the publisher's name is its last step), nothing is handed to the shell, and the file is
# deleted; the other programs only store it, and their file is compared with the one served.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

reps=3
while [ $# -gt 0 ]; do
    case $1 in
    --reps)
        reps=$2
        shift 2
        ;;
    *)
        echo "usage: $0 [--reps N]" >&2
        exit 2
        ;;
    esac
done
source "$root/bench/common.sh"
bench_start "$reps" 1 20

tmp=$(mktemp -d "${TMPDIR:-/tmp}/varkelo-bench-wine.XXXXXX")
server_pid=
stop_server() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=
    fi
}
cleanup() {
    stop_server
    nginx_stop
    ! declare -F bench_wine_stop >/dev/null || bench_wine_stop
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
chmod 755 "$tmp"
mkdir -p "$tmp/www/dl" "$tmp/nginx/logs" "$tmp/nginx/temp" "$tmp/run"
publisher="Varkelo Software"
jobs=6

# --- helpers, test file, port ---------------------------------------------------------------

helpers=$root/build/bench-wine-helpers
log "building the helpers in $helpers"
{
    cmake -S "$root" -B "$helpers" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARKELO_BUILD_TESTS=OFF &&
        cmake --build "$helpers" -j "$jobs" --target varkelo-bench-port varkelo-bench-silent varkelo-mkpe
} >"$tmp/helpers.log" 2>&1 || {
    tail -n 30 "$tmp/helpers.log" >&2
    die "the helpers did not build"
}
silent=$helpers/bench/wine/varkelo-bench-silent

log "making the test CA and installers of 8 and 64 MiB signed by another publisher"
pki=$tmp/pki
{
    bash tools/pki.sh ca "$pki" root "Varkelo Bench Root"
    bash tools/pki.sh cert "$pki" other "Someone Else" root codesign
    for mib in 8 64; do
        "$helpers/tools/mkpe/varkelo-mkpe" "$tmp/unsigned.exe" $((mib << 20))
        bash tools/pki.sh sign "$pki" other "$tmp/unsigned.exe" "$tmp/installer-$mib.exe"
    done
    rm -f "$tmp/unsigned.exe"
} >"$tmp/pki.log" 2>&1 || {
    tail -n 20 "$tmp/pki.log" >&2
    die "making the installer failed"
}
port=$("$helpers/bench/compare/varkelo-bench-port")
url=http://127.0.0.1:$port/dl/Varkelo.exe

# --- the two updaters, for this port and this CA ----------------------------------------------

settings=(-DVARKELO_BUILD_TESTS=OFF -DVARKELO_BUILD_BENCH=OFF -DVARKELO_PUBLISHER="$publisher"
    -DVARKELO_DOWNLOAD_URL="$url" -DVARKELO_TRUST_ANCHORS="$pki/root.pem")
linux_build=$root/build/bench-wine-linux
windows_build=$root/build/bench-wine-windows
log "building varkelo-updater for Linux and for Windows, for $url"
{
    cmake -S "$root" -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${settings[@]}" &&
        cmake --build "$linux_build" -j "$jobs" --target varkelo-updater
} >"$tmp/linux.log" 2>&1 || {
    tail -n 30 "$tmp/linux.log" >&2
    die "the Linux updater did not build"
}
{
    cmake -S "$root" -B "$windows_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$root/tools/cmake/mingw-w64.cmake" "${settings[@]}" -DVARKELO_BUILD_BENCH=ON &&
        cmake --build "$windows_build" -j "$jobs" --target varkelo-updater varkelo-bench-get
} >"$tmp/windows.log" 2>&1 || {
    tail -n 30 "$tmp/windows.log" >&2
    die "the Windows updater did not build"
}
# Stripped, as `cmake --install --strip` ships them: under Wine a larger image costs its loading.
mingw_triple=$(sed -n 's/^set(VARKELO_MINGW_TRIPLE \(.*\))$/\1/p' tools/cmake/mingw-w64.cmake)
mkdir -p "$tmp/bin"
strip -o "$tmp/bin/varkelo-updater" "$linux_build/app/varkelo-updater"
"$mingw_triple-strip" -o "$tmp/bin/varkelo-updater.exe" "$windows_build/app/varkelo-updater.exe"
"$mingw_triple-strip" -o "$tmp/bin/varkelo-bench-get.exe" "$windows_build/bench/compare/varkelo-bench-get.exe"
linux_updater=$tmp/bin/varkelo-updater
windows_updater=$tmp/bin/varkelo-updater.exe
component=$tmp/bin/varkelo-bench-get.exe

# The system's own stacks, each in a small program of ours, with the compiler of the toolchain file.
mingw_cxx=$mingw_triple-g++-posix
log "building the WinHTTP and URLDownloadToFileW programs with $mingw_cxx"
stacks=$windows_build/bench-stacks
mkdir -p "$stacks"
{
    "$mingw_cxx" -std=c++20 -O2 -Wall -Wextra -Werror -municode -static \
        -o "$stacks/winhttp.exe" bench/wine/WinHttpGet.cpp -lwinhttp &&
        "$mingw_cxx" -std=c++20 -O2 -Wall -Wextra -Werror -municode -static \
            -o "$stacks/urlmon.exe" bench/wine/UrlDownload.cpp -lurlmon &&
        "$mingw_cxx" -std=c++20 -O2 -Wall -Wextra -Werror -static \
            -o "$stacks/desktop.exe" bench/wine/Desktop.cpp
} >"$tmp/stacks.log" 2>&1 || {
    tail -n 30 "$tmp/stacks.log" >&2
    die "the programs of the system's stacks did not build"
}

# The bench's own Wine prefix, its server and services, and the session's desktop held
# (bench/wine/prefix.sh), all before anything is measured.
. "$root/bench/wine/prefix.sh"
log "making the Wine prefix and starting its server"
bench_wine_prefix "$windows_build/wine-prefix" "$stacks/desktop.exe"

data=$tmp/runs.txt
: >"$data"

# start_updater linux|windows TARGET: the updater in the background, its pid in $updater_pid.
start_updater() {
    cd "$tmp/run"
    if [ "$1" = linux ]; then
        "$linux_updater" "$2" </dev/null >"$tmp/updater.out" 2>&1 &
    else
        "${wine_cmd[@]}" "$windows_updater" "$(echo "Z:$2" | tr / '\\')" </dev/null >"$tmp/updater.out" 2>&1 &
    fi
    updater_pid=$!
    cd "$root"
}

# idle linux|windows: 10 s of the updater waiting for the answer of a server that never gives one.
idle() {
    local build=$1 i t0 t1 others
    "$silent" 40 "$port" >"$tmp/silent.out" &
    server_pid=$!
    for i in $(seq 50); do
        [ -s "$tmp/silent.out" ] && break
        sleep 0.1
    done
    start_updater "$build" "$tmp/run/idle.exe"
    for i in $(seq 300); do
        grep -q request "$tmp/silent.out" && break
        kill -0 "$updater_pid" 2>/dev/null || die "$build updater ended before its request"
        sleep 0.1
    done
    grep -q request "$tmp/silent.out" || die "$build updater sent no request"
    # The process is now in its wait for the response.
    others=$(prefix_pids "$updater_pid")
    t0=$(cpu_ns "$updater_pid")
    cpu_each $others >"$tmp/o0"
    sleep 10
    t1=$(cpu_ns "$updater_pid")
    cpu_each $others >"$tmp/o1"
    kill -0 "$updater_pid" 2>/dev/null || die "$build updater ended during the idle time"
    kill "$updater_pid" 2>/dev/null || true
    wait "$updater_pid" 2>/dev/null || true
    stop_server
    echo "idle $build $(ms $((t1 - t0))) $(ms "$(cpu_delta "$tmp/o0" "$tmp/o1")") 10.000" >>"$data"
}

# baseline: 10 s of the prefix's own processes with no updater running, what the other Wine
# processes cost by themselves.
baseline() {
    local others
    others=$(prefix_pids)
    cpu_each $others >"$tmp/o0"
    sleep 10
    cpu_each $others >"$tmp/o1"
    echo "baseline windows 0 $(ms "$(cpu_delta "$tmp/o0" "$tmp/o1")") 10.000" >>"$data"
}

# The updater deletes a file that fails its check, so the server's log tells what it sent.
nginx_http="    log_format sent '\$status \$body_bytes_sent';
    access_log $tmp/nginx/logs/access.log sent;"
# start_nginx SIZE_MIB RATE: nginx serving the installer of that size at the download URL, at
# RATE (an nginx limit_rate, 0: no limit).
start_nginx() {
    cp "$tmp/installer-$1.exe" "$tmp/www/dl/Varkelo.exe"
    chmod -R a+rX "$tmp/www"
    nginx_start "$port" "$url" "$nginx_http" "        location /dl/ { alias $tmp/www/dl/; limit_rate $2; }" &&
        return 0
    cat "$tmp/nginx/logs/error.log" >&2
    die "nginx did not start on port $port"
}

# run_program PROGRAM TARGET: one run of PROGRAM (linux, windows: the updaters; component: our
# HTTP component alone; winhttp, urlmon: the system's stacks) fetching the download URL into TARGET; bash's time of it in $t.
run_program() {
    local target=$2 wtarget TIMEFORMAT='%3R %3U %3S'
    wtarget=$(echo "Z:$target" | tr / '\\')
    cd "$tmp/run"
    case $1 in
    linux) t=$({ time timeout -k 5 120 "$linux_updater" "$target" </dev/null >"$tmp/out.txt" 2>&1; } 2>&1) ;;
    windows) t=$({ time timeout -k 5 120 "${wine_cmd[@]}" "$windows_updater" "$wtarget" </dev/null >"$tmp/out.txt" 2>&1; } 2>&1) ;;
    component) t=$({ time timeout -k 5 120 "${wine_cmd[@]}" "$component" "$url" "$wtarget" </dev/null \
        >"$tmp/out.txt" 2>&1; } 2>&1) ;;
    winhttp) t=$({ time timeout -k 5 120 "${wine_cmd[@]}" "$stacks/winhttp.exe" 127.0.0.1 "$port" /dl/Varkelo.exe \
        "$wtarget" </dev/null >"$tmp/out.txt" 2>&1; } 2>&1) ;;
    urlmon) t=$({ time timeout -k 5 120 "${wine_cmd[@]}" "$stacks/urlmon.exe" "$url" "$wtarget" </dev/null \
        >"$tmp/out.txt" 2>&1; } 2>&1) ;;
    esac
    cd "$root"
}

# download CASE PROGRAM [refused]: the whole run of PROGRAM, start to exit; against the running
# nginx, or against a port nobody listens on.
download() {
    local case=$1 program=$2 target=$tmp/run/Varkelo.exe served
    rm -f "$target"
    # shellcheck disable=SC2046
    cpu_each $(prefix_pids) >"$tmp/o0"
    run_program "$program" "$target" || true
    # shellcheck disable=SC2046
    cpu_each $(prefix_pids) >"$tmp/o1"
    if [ "${3:-}" = refused ]; then
        [ ! -e "$target" ] || die "$program stored something from a refused connection"
    else
        served=$tmp/www/dl/Varkelo.exe
        [ "$(tail -n 1 "$tmp/nginx/logs/access.log")" = "200 $(stat -c %s "$served")" ] ||
            die "$program did not take the whole file ($case)"
        case $program in
        linux | windows) [ ! -e "$target" ] || die "the $program updater kept a file that fails its check" ;;
        *) cmp -s "$target" "$served" || die "$program stored other bytes than were served ($case)" ;;
        esac
    fi
    rm -f "$target"
    read -r wall user sys <<<"$t"
    echo "$case $program $(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", (u + s) * 1000 }') \
$(ms "$(cpu_delta "$tmp/o0" "$tmp/o1")") $wall" >>"$data"
}

programs=(linux windows component winhttp urlmon)
for ((r = 0; r < reps; r++)); do
    log "the Wine prefix alone, run $((r + 1)) of $reps"
    baseline
    for b in linux windows; do
        log "idle, $b, run $((r + 1)) of $reps"
        idle "$b"
    done
done
for row in "slow 8 1m" "full 64 0"; do
    read -r case mib rate <<<"$row"
    start_nginx "$mib" "$rate"
    for ((r = 0; r < reps; r++)); do
        # Each turn starts one program further on, so none always runs first.
        for ((i = 0; i < ${#programs[@]}; i++)); do
            p=${programs[$(((i + r) % ${#programs[@]}))]}
            log "$case: $mib MiB, $p, run $((r + 1)) of $reps"
            download "$case" "$p"
        done
    done
    nginx_stop
done
for ((r = 0; r < reps; r++)); do
    for p in "${programs[@]}"; do
        log "a refused connection, $p, run $((r + 1)) of $reps"
        download refused "$p" refused
    done
done

# --- the table ----------------------------------------------------------------------------

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { awk -v c="$1" -v b="$2" -v f="$3" '$1 == c && $2 == b { print $f }' "$data" | median; }
row() {
    local c=$1 b=$2 label=$3 own others wall
    own=$(col "$c" "$b" 3)
    others=$(col "$c" "$b" 4)
    wall=$(col "$c" "$b" 5)
    if [ "$b" = linux ]; then
        printf '| %s | %s | – | %s | %s |\n' "$label" "$own" "$own" "$wall"
    else
        printf '| %s | %s | %s | %s | %s |\n' "$label" "$own" "$others" \
            "$(awk -v a="$own" -v o="$others" 'BEGIN { printf "%.1f", a + o }')" "$wall"
    fi
}
total() { awk -v a="$(col "$1" "$2" 3)" -v o="$(col "$1" "$2" 4)" 'BEGIN { print a + o }'; }
# A program's total (the updater by default) against the better of the system's stacks in one case.
ratio() {
    awk -v u="$(total "$1" "${2:-windows}")" -v h="$(total "$1" winhttp)" -v m="$(total "$1" urlmon)" \
        'BEGIN { b = (h < m) ? h : m; printf "%.2f", (b > 0) ? u / b : 0 }'
}
rev=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
[ -z "$(git status --porcelain --untracked-files=no 2>/dev/null)" ] || rev="$rev with local changes"
out=$root/bench/wine/RESULTS.md
{
    echo "## The Windows build under Wine"
    echo
    echo "Run on $(date -u '+%Y-%m-%d %H:%M UTC') from commit $rev by \`bash bench/wine/run.sh\`: $(wine64_version), null display"
    echo "driver, a private prefix, Wine's desktop held throughout; Release builds, stripped. Medians of"
    echo "$reps runs. CPU in milliseconds: the program's own process"
    echo "(under Wine: the Wine process the .exe runs in), and beside it every other process of the"
    echo "bench's Wine prefix (wineserver, winedevice and Wine's services), which the Linux build has"
    echo "none of."
    echo
    echo "| case | program ms | other Wine processes ms | total ms | wall s |"
    echo "|---|---:|---:|---:|---:|"
    row baseline windows "no program: the Wine prefix's own processes over 10 s"
    row idle linux "idle 10 s, Linux build (headless)"
    row idle windows "idle 10 s, Windows build under Wine"
    for row in "slow|8 MiB at 1 MiB/s" "full|64 MiB at full speed" "refused|a refused connection"; do
        c=${row%%|*}
        what=${row#*|}
        row "$c" linux "$what, Linux build (headless)"
        row "$c" windows "$what, Windows build under Wine"
        row "$c" component "$what, our HTTP component alone under Wine"
        row "$c" winhttp "$what, WinHTTP under Wine"
        row "$c" urlmon "$what, URLDownloadToFileW under Wine"
    done
    echo
    echo "The Windows updater's total against the better of WinHTTP and URLDownloadToFileW: at 1 MiB/s"
    echo "$(ratio slow)x, at full speed $(ratio full)x, a refused connection $(ratio refused)x. Our HTTP"
    echo "component alone against the same: at 1 MiB/s $(ratio slow component)x, at full speed"
    echo "$(ratio full component)x, a refused connection $(ratio refused component)x."
    echo
    echo "Idle: the updater has sent its request to a server that takes it and never answers, so it"
    echo "sits in its wait for the response line with its window up; measured over 10 s from the"
    echo "moment the request arrived. The other rows: the whole run of the program, start to exit;"
    echo "for the updater that is the window's one-second delay, the download, the check of the"
    echo "signature (which turns the installer down at its last step, the publisher's name) and the"
    echo "deletion of the file; the system's stacks store the file and end. Each program's own CPU"
    echo "from its rusage; the other Wine processes over the same run from /proc."
    if [ -f "$root/bench/wine/FINDINGS.md" ]; then
        echo
        cat "$root/bench/wine/FINDINGS.md"
    fi
} >"$out"
# Into bench/RESULTS.md: this section replaces its older self, before the findings.
results=$root/bench/RESULTS.md
awk -v sect="$out" '
    BEGIN { while ((getline l < sect) > 0) text = text l "\n" }
    /^## The Windows build under Wine/ { skip = 1; next }
    skip && /^## / { skip = 0 }
    skip { next }
    /^## Findings/ && !done { printf "%s\n", text; done = 1 }
    { print }
    END { if (!done) printf "\n%s", text }
' "$results" >"$tmp/RESULTS.md"
cp "$tmp/RESULTS.md" "$results"
cat "$out"
log "done"
