#!/usr/bin/env bash
# The whole-program comparison: our download against curl and wget, our signature check
# against osslsigncode and one sha256 pass, all against a private nginx on 127.0.0.1.
# Prints a table of medians and writes it to bench/RESULTS.md.
#
#   bash bench/compare/run.sh [--reps N] [--out FILE] [--updater-only]
#
# --updater-only measures the whole updater against curl -o (then osslsigncode) and nothing else.
#
# As root it first installs what it needs (tools/install-deps.sh). Everything it starts and
# every file it makes lives in one temporary folder that is removed on exit.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

reps=7      # runs per case at full speed and for the checks
slow_reps=5 # the 1 MiB/s case takes about 8 s a run
out=$root/bench/RESULTS.md
publisher="Varkelo Software" # the signer's common name, which both builds are told to accept
updater_only=0
while [ $# -gt 0 ]; do
    case $1 in
    --reps)
        reps=$2
        slow_reps=$2
        shift 2
        ;;
    --out)
        out=$2
        shift 2
        ;;
    --updater-only)
        updater_only=1
        shift
        ;;
    *)
        echo "usage: $0 [--reps N] [--out FILE] [--updater-only]" >&2
        exit 2
        ;;
    esac
done
source "$root/bench/common.sh"
bench_start "$reps" 5 50

# --- temporary folder, nginx, clean-up ------------------------------------------------------

tmp=$(mktemp -d "${TMPDIR:-/tmp}/varkelo-compare.XXXXXX")
nginx_pid=
xvfb_pid=
cleanup() {
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    if [ -n "$nginx_pid" ]; then
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# nginx's workers drop to an unprivileged user when we are root; they must read the files.
chmod 755 "$tmp"
www=$tmp/www
dl=$tmp/dl
mkdir -p "$www" "$www/upd" "$dl" "$tmp/nginx/logs" "$tmp/nginx/temp" "$tmp/stub" "$tmp/strace"

# --- build ----------------------------------------------------------------------------------

build=$root/build/bench-compare
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
log "configuring $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARKELO_BUILD_TESTS=OFF \
    -DVARKELO_PUBLISHER="$publisher" \
    -DVARKELO_BUILD_BENCH=ON >"$tmp/cmake.log" 2>&1 || {
    cat "$tmp/cmake.log" >&2
    die "configure failed"
}

# Builds one target; a target that does not exist yet, or fails, leaves its rows out.
have=()
build_target() {
    if cmake --build "$build" -j "$jobs" --target "$1" >"$tmp/build-$1.log" 2>&1; then
        have+=("$1")
    else
        log "warning: $1 did not build, its rows are left out (see below)"
        tail -n 20 "$tmp/build-$1.log" >&2
    fi
}
has() { [[ " ${have[*]} " == *" $1 "* ]]; }
for t in varkelo-bench-port varkelo-bench-get varkelo-verify varkelo-mkpe; do
    build_target "$t"
done
has varkelo-bench-port || die "varkelo-bench-port is needed to pick a port"
bin=$build/bench/compare
verify=$build/bench/verify/varkelo-verify

# --- test files -----------------------------------------------------------------------------

log "writing test files"
for mib in 8 64 512; do
    head -c $((mib << 20)) /dev/urandom >"$www/$mib.bin"
done

# Signed installers, when the PE writer and the test PKI are there: a root that the checks
# trust, and the publisher's code-signing certificate under it.
signed=0
pki=$tmp/pki
make_installers() {
    local mib
    bash "$root/tools/pki.sh" ca "$pki" root "Varkelo Bench Root" || return 1
    bash "$root/tools/pki.sh" cert "$pki" signer "$publisher" root codesign || return 1
    for mib in 64 256 512; do
        "$build/tools/mkpe/varkelo-mkpe" "$tmp/unsigned-$mib.exe" $((mib << 20)) || return 1
        bash "$root/tools/pki.sh" sign "$pki" signer "$tmp/unsigned-$mib.exe" "$www/installer-$mib.exe" ||
            return 1
        rm -f "$tmp/unsigned-$mib.exe"
    done
}
if has varkelo-mkpe && [ -f "$root/tools/pki.sh" ]; then
    mkdir -p "$pki"
    if make_installers >"$tmp/pki.log" 2>&1; then
        signed=1
    else
        tail -n 20 "$tmp/pki.log" >&2
        log "warning: signing failed, the updater and check rows are left out"
    fi
fi
chmod -R a+rX "$www"

# A check that turns the installer down would stop the bench in its first run; say so first.
check_ok=0
if [ "$signed" = 1 ]; then
    if ! osslsigncode verify -CAfile "$pki/root.pem" -in "$www/installer-64.exe" >"$tmp/pre.log" 2>&1; then
        cat "$tmp/pre.log" >&2
        die "osslsigncode does not verify the test installer"
    fi
    if has varkelo-verify && "$verify" "$www/installer-64.exe" "$publisher" "$pki/root.pem" >"$tmp/pre.log" 2>&1; then
        check_ok=1
    else
        cat "$tmp/pre.log" >&2
        log "warning: VerifyPublisherSignature turns the test installer down; its rows and the updater's are left out"
    fi
fi

# --- nginx ----------------------------------------------------------------------------------


# set_upd RATE MIB: the updater's URL serves installer-MIB.exe at RATE (0: full speed), once
# nginx has taken the new rate (a reload, then asked until the answer says so).
upd_conf() {
    printf 'limit_rate %s;\nadd_header X-Bench-Rate %s always;\n' "$1" "$1" >"$tmp/nginx/upd.conf"
}
upd_conf 0
set_upd() {
    ln -sfn "../installer-$2.exe" "$www/upd/installer.exe"
    upd_conf "$1"
    kill -HUP "$nginx_pid"
    local i
    for i in $(seq 100); do
        if curl -sI "$base/upd/installer.exe" | tr -d '\r' | grep -qx "X-Bench-Rate: $1"; then return 0; fi
        sleep 0.1
    done
    die "nginx did not take the rate $1"
}

# Written when the answer's last byte has gone out.
nginx_http='    access_log off;
    log_format upd '"'"'$msec $body_bytes_sent'"'"';'
# The https server's authority and certificate, made as the end-to-end tests make theirs; the
# same locations on a second port over TLS.
tls=$tmp/tls
mkdir -p "$tls"
bash "$root/tests/e2e/make-tls-fixtures.sh" "$tls"
nginx_server="        ssl_certificate $tls/tls.pem;
        ssl_certificate_key $tls/tls.key;
        location /full/ { alias $www/; }
        location /slow/ { alias $www/; limit_rate 1m; }
        # The updater's one URL: upd.conf sets the rate, upd/installer.exe links the file.
        location /upd/ {
            alias $www/upd/;
            access_log $tmp/nginx/logs/upd.log upd;
            include $tmp/nginx/upd.conf;
        }"
# The ports were free a moment ago; another program may take one first, so try a few.
for _ in 1 2 3 4 5; do
    port=$("$bin/varkelo-bench-port")
    sport=$("$bin/varkelo-bench-port")
    [ "$sport" != "$port" ] || { port=; continue; }
    nginx_start "$port" "http://127.0.0.1:$port/full/8.bin" "$nginx_http" \
        "        listen 127.0.0.1:$sport ssl;
$nginx_server" && break
    port=
done
[ -n "$port" ] || {
    cat "$tmp/nginx/logs/error.log" >&2
    die "nginx did not start"
}
base=http://127.0.0.1:$port
sbase=https://localhost:$sport
log "nginx on port $port, https on $sport"

# --- the updater, built for this server and this test CA ------------------------------------

app_build=$root/build/bench-compare-app
updater=
updater_plain=
updater_https=
updater_static=
updater_https_static=
# build_updater DIR FOLLOWER [BASE] [STATIC]: the updater for this server (BASE: another of its
# addresses) and this test CA, with or without hashing the installer while it downloads, with the
# system's OpenSSL or (STATIC=ON) OpenSSL linked in.
build_updater() {
    cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVARKELO_BUILD_TESTS=OFF -DVARKELO_BUILD_BENCH=OFF -DVARKELO_PUBLISHER="$publisher" \
        -DVARKELO_DOWNLOAD_URL="${3:-$base}/upd/installer.exe" -DVARKELO_IMAGE_FOLLOWER="$2" \
        -DVARKELO_TLS_ANCHORS="$tls/tlsca.pem" -DVARKELO_OPENSSL_STATIC="${4:-OFF}" \
        -DVARKELO_TRUST_ANCHORS="$pki/root.pem" >"$tmp/cmake-app.log" 2>&1 &&
        cmake --build "$1" -j "$jobs" --target varkelo-updater >>"$tmp/cmake-app.log" 2>&1
}
if [ "$check_ok" = 1 ]; then
    log "building varkelo-updater for $base, with and without the follower"
    if build_updater "$app_build" ON; then
        updater=$app_build/app/varkelo-updater
    else
        tail -n 20 "$tmp/cmake-app.log" >&2
        log "warning: varkelo-updater did not build, its rows are left out"
    fi
    if [ "$updater_only" = 1 ]; then
        : # the build without the follower is for the hand-over rows only
    elif build_updater "$app_build-plain" OFF; then
        updater_plain=$app_build-plain/app/varkelo-updater
    else
        tail -n 20 "$tmp/cmake-app.log" >&2
        log "warning: varkelo-updater without the follower did not build, its rows are left out"
    fi
    if build_updater "$app_build-https" ON "$sbase"; then
        updater_https=$app_build-https/app/varkelo-updater
    else
        tail -n 20 "$tmp/cmake-app.log" >&2
        log "warning: varkelo-updater over https did not build, its rows are left out"
    fi
    if build_updater "$app_build-static" ON "" ON; then
        updater_static=$app_build-static/app/varkelo-updater
    else
        tail -n 20 "$tmp/cmake-app.log" >&2
        log "warning: varkelo-updater with OpenSSL linked in did not build, its rows are left out"
    fi
    if build_updater "$app_build-https-static" ON "$sbase" ON; then
        updater_https_static=$app_build-https-static/app/varkelo-updater
    else
        tail -n 20 "$tmp/cmake-app.log" >&2
        log "warning: varkelo-updater over https with OpenSSL linked in did not build, its rows are left out"
    fi
fi
# The window's runs draw on a private X server.
xdisplay=
if [ -n "$updater" ] && command -v Xvfb >/dev/null; then
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/xdisplay" >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do
        [ -s "$tmp/xdisplay" ] && break
        sleep 0.1
    done
    [ -s "$tmp/xdisplay" ] && xdisplay=:$(head -n 1 "$tmp/xdisplay")
    [ -n "$xdisplay" ] || log "warning: Xvfb did not start, the window's rows are left out"
fi
# SHA extensions of this CPU, and libcrypto told to do without them (its own switch, read by
# libcrypto at start-up): the check's cost on a CPU that lacks them.
sha_ext=no
grep -qw sha_ni /proc/cpuinfo && sha_ext=yes
no_sha_mask=":~0x20000000"
# The shell hand-over goes to xdg-open; this one only notes which file it was given.
cat >"$tmp/stub/xdg-open" <<EOF
#!/bin/sh
date +%s.%N >"$tmp/opened-at"
printf '%s\n' "\$1" >>"$tmp/opened"
EOF
chmod 755 "$tmp/stub/xdg-open"

# --- measuring ------------------------------------------------------------------------------

# One line per run: case tool wall user sys rss_kb (seconds, wrapper floor not yet taken off).
data=$tmp/runs.txt
: >"$data"

# measure CASE TOOL LIMIT CMD...: wall, user and sys from bash's time (milliseconds; GNU time
# gives only hundredths), peak resident memory from GNU time. A run that fails stops the bench.
measure() {
    local case=$1 tool=$2 limit=$3
    shift 3
    local t rss TIMEFORMAT='%3R %3U %3S'
    if ! t=$({ time timeout -k 5 "$limit" /usr/bin/time -f '%e %U %S %M' -o "$tmp/gnutime" \
        "$@" >"$tmp/stdout" 2>"$tmp/stderr"; } 2>&1); then
        tail -n 20 "$tmp/stderr" >&2
        die "$case: $tool failed: $*"
    fi
    rss=$(tail -n 1 "$tmp/gnutime" | awk '{print $4}')
    echo "$case $tool $t $rss" >>"$data"
}

# same SRC DST: a download counts only when it delivered the file unchanged.
same() {
    cmp -s "$1" "$2" || die "$3 delivered a file that differs from the one served"
}

# run_turns CASE REPS LIMIT TOOL...: each turn runs every tool once, starting one further on
# each turn, so that no tool always runs first or right after the same neighbour.
run_turns() {
    local case=$1 n=$2 limit=$3
    shift 3
    local tools=("$@") k r i
    for ((r = -1; r < n; r++)); do
        for ((k = 0; k < ${#tools[@]}; k++)); do
            i=$(((k + (r < 0 ? 0 : r)) % ${#tools[@]}))
            run_tool "$case" "${tools[$i]}" "$limit" "$([ $r -lt 0 ] && echo warm || echo timed)"
        done
    done
}

# The URL and file each case downloads.
case_src() {
    case $1 in
    full64) echo "full 64" ;;
    full512 | full512s) echo "full 512" ;;
    slow8 | slow8s) echo "slow 8" ;;
    esac
}

# run_tool CASE TOOL LIMIT warm|timed: one run; warm-up runs are checked but not recorded.
run_tool() {
    local case=$1 tool=$2 limit=$3 mode=$4 c=$1
    [ "$mode" = warm ] && c=warmup
    case $case in
    full64 | full512 | slow8 | full512s | slow8s)
        local loc mib out=$dl/out.bin
        read -r loc mib < <(case_src "$case")
        local url=$base/$loc/$mib.bin roots=() cacert=()
        # The https cases: the same files from the TLS server, against its test authority.
        if [[ $case == *s ]]; then
            url=$sbase/$loc/$mib.bin roots=("$tls/tlsca.pem") cacert=(--cacert "$tls/tlsca.pem")
        fi
        rm -f "$out"
        case $tool in
        varkelo) measure "$c" "$tool" "$limit" "$bin/varkelo-bench-get" "$url" "$out" "${roots[@]}" ;;
        curl) measure "$c" "$tool" "$limit" curl -s "${cacert[@]}" -o "$out" "$url" ;;
        wget) measure "$c" "$tool" "$limit" wget -q -O "$out" "$url" ;;
        esac
        same "$www/$mib.bin" "$out" "$tool"
        rm -f "$out"
        ;;
    upd512 | upd512s | hand64 | hand512)
        local out=$dl/Varkelo.exe mib=${case//[!0-9]/} exe=$updater env=() ubase=$base cacert=()
        if [ "$case" = upd512s ]; then exe=$updater_https ubase=$sbase cacert=(--cacert "$tls/tlsca.pem"); fi
        rm -f "$out" "$tmp/opened" "$tmp/opened-at"
        case $tool in
        *-nosha) env=(OPENSSL_ia32cap="$no_sha_mask") ;;
        esac
        case $tool in
        plain*) exe=$updater_plain ;;
        *-static) exe=$updater_static ;;
        esac
        if [ "$case" = upd512s ] && [[ $tool == *-static ]]; then exe=$updater_https_static; fi
        case $tool in
        curl+osslsigncode)
            measure "$c" curl-part "$limit" curl -s "${cacert[@]}" -o "$out" "$ubase/upd/installer.exe"
            measure "$c" osslsigncode-part "$limit" osslsigncode verify -CAfile "$pki/root.pem" -in "$out"
            same "$www/installer-$mib.exe" "$out" curl
            ;;
        *)
            (
                if [ "${tool%-static}" = window ]; then export DISPLAY=$xdisplay; else unset DISPLAY; fi
                export PATH=$tmp/stub:$PATH
                cd "$dl"
                measure "$c" "$tool" "$limit" env "${env[@]}" "$exe" "$out"
            )
            same "$www/installer-$mib.exe" "$out" "varkelo-updater ($tool)"
            [ "$(cat "$tmp/opened" 2>/dev/null)" = "$out" ] ||
                die "varkelo-updater ($tool) did not hand the verified file to the shell"
            # From the answer's last byte (nginx's log) to the shell's stand-in starting.
            if [ "$mode" = timed ]; then
                awk -v c="$c" -v t="$tool" -v at="$(cat "$tmp/opened-at")" \
                    'END { printf "%s-handover %s %.6f 0 0 0\n", c, t, at - $1 }' "$tmp/nginx/logs/upd.log" >>"$data"
            fi
            ;;
        esac
        rm -f "$out"
        ;;
    check64 | check256)
        local file=$www/installer-${case#check}.exe
        case $tool in
        varkelo) measure "$c" "$tool" "$limit" "$verify" "$file" "$publisher" "$pki/root.pem" ;;
        osslsigncode) measure "$c" "$tool" "$limit" osslsigncode verify -CAfile "$pki/root.pem" -in "$file" ;;
        openssl) measure "$c" "$tool" "$limit" openssl dgst -sha256 "$file" ;;
        esac
        ;;
    floor) measure "$c" "$tool" "$limit" true ;;
    esac
}

# syscalls CASE TOOL CMD...: system calls of one run, counted by strace (children included).
# Where tracing is not allowed (some containers) the counts are left out, not the bench.
syscalls() {
    local case=$1 tool=$2
    shift 2
    if ! timeout -k 5 120 strace -f -c -o "$tmp/strace/$case.$tool" "$@" >/dev/null 2>"$tmp/strace.err"; then
        tail -n 5 "$tmp/strace.err" >&2
        log "warning: $case: $tool under strace failed, its system-call counts are left out"
        rm -f "$tmp/strace/$case.$tool"
    fi
}

get_tools=(varkelo curl wget)
has varkelo-bench-get || get_tools=(curl wget)

log "wrapper floor: $reps runs of true"
run_turns floor "$reps" 10 true
if [ "$updater_only" = 0 ]; then
    for c in full64 full512; do
        log "$c: ${get_tools[*]}, $reps turns"
        run_turns "$c" "$reps" 120 "${get_tools[@]}"
    done
    log "slow8: ${get_tools[*]}, $slow_reps turns of about 8 s a run"
    run_turns slow8 "$slow_reps" 60 "${get_tools[@]}"
    # Over https: our component and curl, the tools that speak TLS to the same server.
    tls_tools=(varkelo curl)
    has varkelo-bench-get || tls_tools=(curl)
    log "full512s: ${tls_tools[*]} over https, $reps turns"
    run_turns full512s "$reps" 120 "${tls_tools[@]}"
    log "slow8s: ${tls_tools[*]} over https, $slow_reps turns of about 8 s a run"
    run_turns slow8s "$slow_reps" 60 "${tls_tools[@]}"
fi
if [ -n "$updater" ]; then
    upd_tools=(headless curl+osslsigncode)
    [ -n "$xdisplay" ] && upd_tools=(headless window curl+osslsigncode)
    if [ -n "$updater_static" ]; then
        upd_tools+=(headless-static)
        [ -n "$xdisplay" ] && upd_tools+=(window-static)
    fi
    set_upd 0 512
    log "upd512: varkelo-updater (${upd_tools[*]}) against curl -o then osslsigncode verify, $reps turns"
    run_turns upd512 "$reps" 120 "${upd_tools[@]}"
    if [ -n "$updater_https" ]; then
        log "upd512s: the same over https, $reps turns"
        run_turns upd512s "$reps" 120 "${upd_tools[@]}"
    fi
    hand_tools=(follower follower-nosha)
    [ -n "$updater_plain" ] && hand_tools+=(plain plain-nosha)
    for mib in 64 512; do
        [ "$updater_only" = 0 ] || break
        set_upd 100m "$mib"
        log "hand$mib: at 100 MiB/s, ${hand_tools[*]}, $slow_reps turns"
        run_turns "hand$mib" "$slow_reps" 120 "${hand_tools[@]}"
    done
fi
if [ "$signed" = 1 ] && [ "$updater_only" = 0 ]; then
    check_tools=(varkelo osslsigncode openssl)
    [ "$check_ok" = 1 ] || check_tools=(osslsigncode openssl)
    for c in check256 check64; do
        log "$c: ${check_tools[*]}, $reps turns"
        run_turns "$c" "$reps" 120 "${check_tools[@]}"
    done
fi

[ "$updater_only" = 0 ] && log "system calls: one run of each tool under strace"
for c in full64 slow8; do
    [ "$updater_only" = 0 ] || break
    read -r loc mib < <(case_src "$c")
    for tool in "${get_tools[@]}"; do
        rm -f "$dl/out.bin"
        case $tool in
        varkelo) syscalls "$c" "$tool" "$bin/varkelo-bench-get" "$base/$loc/$mib.bin" "$dl/out.bin" ;;
        curl) syscalls "$c" "$tool" curl -s -o "$dl/out.bin" "$base/$loc/$mib.bin" ;;
        wget) syscalls "$c" "$tool" wget -q -O "$dl/out.bin" "$base/$loc/$mib.bin" ;;
        esac
        if [ -f "$tmp/strace/$c.$tool" ]; then same "$www/$mib.bin" "$dl/out.bin" "$tool under strace"; fi
    done
done
rm -f "$dl/out.bin"

# --- the table ------------------------------------------------------------------------------

log "writing $out"
# The runs stay beside the build, so that the table can be made again from them.
cp "$data" "$build/runs.txt"
# Which commit was measured, and whether the tree had local changes to tracked files.
source_line() {
    local rev
    rev=$(git -C "$root" rev-parse --short HEAD 2>/dev/null) || { echo "an unknown commit"; return; }
    if [ -z "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
        echo "commit $rev, a clean checkout"
    else
        echo "commit $rev with local changes"
    fi
}
versions() {
    printf 'nginx %s, ' "$("$nginx" -v 2>&1 | sed 's/.*nginx\///')"
    printf 'curl %s, ' "$(curl --version | awk 'NR == 1 {print $2}')"
    printf 'wget %s, ' "$(wget --version | awk 'NR == 1 {print $3}')"
    printf 'osslsigncode %s, ' "$(osslsigncode --version 2>&1 | awk 'NR == 1 {sub(/,$/, "", $2); print $2}')"
    printf '%s' "$(openssl version | awk '{print $1 " " $2}')"
}
{
    bash "$root/bench/compare/table.sh" "$data" "$tmp/strace" \
        "$(nproc)" "$(date -u '+%Y-%m-%d %H:%M UTC')" \
        "$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')" \
        "$(. /etc/os-release && echo "$PRETTY_NAME")" "$(versions)" "$reps" "$slow_reps" "$(source_line)" \
        "$sha_ext" "$(uptime | sed 's/.*load average: //')"
    # The Windows build's rows, as bench/wine/run.sh last measured them.
    if [ -f "$root/bench/wine/RESULTS.md" ]; then
        echo
        cat "$root/bench/wine/RESULTS.md"
    fi
    if [ -f "$root/bench/compare/FINDINGS.md" ]; then
        echo
        cat "$root/bench/compare/FINDINGS.md"
    fi
} >"$tmp/RESULTS.md"
cp "$tmp/RESULTS.md" "$out"
cat "$out"
log "done"
