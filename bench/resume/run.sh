#!/usr/bin/env bash
# The resume bench: a signed 64 MiB installer from a private nginx on 127.0.0.1, through a relay
# that cuts each connection once CUT MiB of the answer have gone back. The whole updater (the
# product's build, which asks for the rest with its waits of 1, 2, 4, 8 and 16 s) against
# `curl -C - -o` run again after each cut, as a user would resume by hand, then
# `osslsigncode verify`; and both again through the relay with no cut. Medians of REPS runs.
# Prints a table and writes it to bench/resume/RESULTS.md.
#
#   bash bench/resume/run.sh [--reps N] [--cut MIB] [--out FILE]
#
# As root it first installs what it needs (tools/install-deps.sh). Everything it starts and
# every file it makes lives in one temporary folder that is removed on exit.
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
relay_pid=
cleanup() {
    [ -n "$relay_pid" ] && { kill "$relay_pid" 2>/dev/null || true; wait "$relay_pid" 2>/dev/null || true; }
    nginx_stop
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
chmod 755 "$tmp"
www=$tmp/www dl=$tmp/dl pki=$tmp/pki
mkdir -p "$www" "$dl" "$pki" "$tmp/stub"

build=$root/build/bench-resume
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6
log "building the helpers in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARKELO_BUILD_TESTS=OFF \
    -DVARKELO_BUILD_BENCH=ON >"$tmp/cmake.log" 2>&1 &&
    cmake --build "$build" -j "$jobs" --target varkelo-mkpe varkelo-bench-port varkelo-bench-cut \
        >>"$tmp/cmake.log" 2>&1 || { tail -n 30 "$tmp/cmake.log" >&2; die "the helpers did not build"; }
cut_bin=$build/bench/resume/varkelo-bench-cut
port_bin=$build/bench/compare/varkelo-bench-port

log "signing a 64 MiB installer"
{
    bash "$root/tools/pki.sh" ca "$pki" root "Varkelo Bench Root" &&
        bash "$root/tools/pki.sh" cert "$pki" signer "$publisher" root codesign &&
        "$build/tools/mkpe/varkelo-mkpe" "$tmp/unsigned.exe" $((64 << 20)) &&
        bash "$root/tools/pki.sh" sign "$pki" signer "$tmp/unsigned.exe" "$www/installer.exe"
} >"$tmp/pki.log" 2>&1 || { tail -n 20 "$tmp/pki.log" >&2; die "signing failed"; }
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
    rm -f "$tmp/relay.port"
    "$cut_bin" "$relay_port" "$port" "$1" "$tmp/count" >"$tmp/relay.port" &
    relay_pid=$!
    local i
    for i in $(seq 50); do [ -s "$tmp/relay.port" ] && return 0; sleep 0.1; done
    die "the relay did not start"
}
relayed() { cat "$tmp/count" 2>/dev/null || echo 0; }

log "building varkelo-updater for $url"
app=$root/build/bench-resume-app
cmake -S "$root" -B "$app" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARKELO_BUILD_TESTS=OFF \
    -DVARKELO_BUILD_BENCH=OFF -DVARKELO_PUBLISHER="$publisher" -DVARKELO_DOWNLOAD_URL="$url" \
    -DVARKELO_TRUST_ANCHORS="$pki/root.pem" >"$tmp/app.log" 2>&1 &&
    cmake --build "$app" -j "$jobs" --target varkelo-updater >>"$tmp/app.log" 2>&1 ||
    { tail -n 30 "$tmp/app.log" >&2; die "varkelo-updater did not build"; }
updater=$app/app/varkelo-updater
printf '#!/bin/sh\nprintf %%s "$1" > "%s/opened"\n' "$tmp" >"$tmp/stub/xdg-open"
chmod 755 "$tmp/stub/xdg-open"

TIMEFORMAT='%R %U %S'
# run_updater: wall, CPU and bytes relayed of one run; stops the bench unless it opened the file whole.
run_updater() {
    rm -f "$dl/new.exe" "$tmp/opened"
    local before t
    before=$(relayed)
    t=$( { time env -u DISPLAY PATH="$tmp/stub:$PATH" "$updater" "$dl/new.exe" 2>"$tmp/upd.err"; } 2>&1 )
    [ -f "$tmp/opened" ] && cmp -s "$dl/new.exe" "$www/installer.exe" ||
        { cat "$tmp/upd.err" >&2; die "the updater did not open the installer"; }
    set -- $t
    echo "$1 $(awk -v u="$2" -v s="$3" 'BEGIN { print u + s }') $(( $(relayed) - before ))"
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

declare -A wall cpu bytes
for mode in cut whole; do
    if [ "$mode" = cut ]; then relay $((cut_mib << 20)); else relay 0; fi
    for tool in updater curl; do
        : >"$tmp/$tool-$mode"
        for r in $(seq "$reps"); do
            log "$tool, $mode, run $r"
            "run_$tool" >>"$tmp/$tool-$mode"
        done
        wall[$tool-$mode]=$(cut -d' ' -f1 "$tmp/$tool-$mode" | median)
        cpu[$tool-$mode]=$(cut -d' ' -f2 "$tmp/$tool-$mode" | median)
        bytes[$tool-$mode]=$(cut -d' ' -f3 "$tmp/$tool-$mode" | median)
    done
done
cuts=$(( (size - 1) / (cut_mib << 20) ))
waits=$(( (1 << cuts) - 1 ))
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
lost=$(calc "(${wall[updater-cut]} - $waits - ${wall[updater-whole]}) / $cuts")
curl_lost=$(calc "(${wall[curl-cut]} - ${wall[curl-whole]}) / $cuts")
row() { # TOOL MODE
    printf '| %s | %s | %.3f | %.3f | %s | %s |\n' "$1" "$2" "${wall[$1-$2]}" "${cpu[$1-$2]}" \
        "$(calc "${cpu[$1-$2]} / ${cpu[curl-$2]}")" "$(calc "${bytes[$1-$2]} / $size")"
}
{
    echo "# Resuming a download"
    echo
    echo "Run on $(date -u '+%Y-%m-%d %H:%M') UTC from commit $(git -C "$root" rev-parse --short HEAD): $(nproc) cores," \
        "load average $(cut -d' ' -f1-3 /proc/loadavg); nginx $("$nginx" -v 2>&1 | sed 's|.*/||')," \
        "curl $(curl --version | head -n 1 | cut -d' ' -f2)."
    echo
    echo "A signed installer of $size bytes from nginx through a relay on 127.0.0.1 that cuts each"
    echo "connection once $cut_mib MiB of its answer have gone back ($cuts cuts), and through the same relay"
    echo "with no cut. Medians of $reps runs. \`varkelo-updater\` is the product's build (a 1 s start, then"
    echo "waits of 1, 2, 4, ... s before each further request: $waits s for $cuts cuts); \`curl\` is"
    echo "\`curl -C - -o\` run again at once after each cut, then \`osslsigncode verify\`. CPU is user plus"
    echo "system time of everything each one ran; bytes are all that came back through the relay,"
    echo "heads included, over the file's size. A cut every 8 MiB would need seven further requests"
    echo "for 64 MiB, two more than the updater makes: the default cut gives it its five."
    echo
    echo "| tool | relay | wall s | CPU s | CPU × curl | bytes × file |"
    echo "|---|---|---:|---:|---:|---:|"
    row updater cut; row curl cut; row updater whole; row curl whole
    echo
    echo "Time lost per cut, the waits aside: updater $lost s, curl $curl_lost s."
} | tee "$out"
