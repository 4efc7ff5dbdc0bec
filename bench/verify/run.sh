#!/usr/bin/env bash
# run.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]
# Signs a SIZE_MIB (default 256) MiB PE file and times, in the same run and on the same warm
# file, one `openssl dgst -sha256` pass, varkelo-verify (VerifyPublisherSignature) and
# `osslsigncode verify`, ROUNDS (default 7) times each, interleaved. Reports the median wall
# time, the peak resident memory (/usr/bin/time -v) and the ratio to openssl dgst. A second,
# eight times smaller file shows whether peak memory follows the file size.
# BUILD_DIR (default build/bench) must hold varkelo-verify, varkelo-mkpe and varkelo-tsa.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
mib=${2:-256}
rounds=${3:-7}
if [ ! -x "$build/bench/verify/varkelo-verify" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARKELO_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" --target varkelo-verify varkelo-mkpe varkelo-tsa -j 8 >/dev/null
fi
verify=$build/bench/verify/varkelo-verify
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export VARKELO_PKI_KEY=rsa
bash "$root/tools/pki.sh" ca "$work" root "Varkelo Bench Root"
bash "$root/tools/pki.sh" cert "$work" pub "test publisher" root codesign
small=$((mib / 8 > 0 ? mib / 8 : 1))
for size in "$mib" "$small"; do
    "$build/tools/mkpe/varkelo-mkpe" "$work/in-$size.exe" $((size * 1024 * 1024))
    bash "$root/tools/pki.sh" sign "$work" pub "$work/in-$size.exe" "$work/signed-$size.exe"
    rm "$work/in-$size.exe"
done

# measure NAME FILE CMD...: wall time in ms and peak RSS in KiB of one run, appended to NAME's lists
measure() {
    local name=$1
    shift
    local t0 t1
    t0=$(date +%s%N)
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>&1 || {
        echo "failed: $*" >&2
        exit 1
    }
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000)) >>"$work/$name.us"
    awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt" >>"$work/$name.rss"
}
median() { sort -n "$1" | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
maxof() { sort -n "$1" | tail -1; }

for size in "$mib" "$small"; do
    f=$work/signed-$size.exe
    cat "$f" >/dev/null  # every contender reads it from the page cache
    for _ in $(seq "$rounds"); do
        measure "dgst-$size" openssl dgst -sha256 "$f"
        measure "verify-$size" "$verify" "$f" "test publisher" "$work/root.pem"
        measure "ossl-$size" osslsigncode verify -CAfile "$work/root.pem" -in "$f"
    done
done

printf '\n%-32s %10s %10s %14s %9s\n' "signed file of $mib MiB" "median ms" "min ms" "peak RSS MiB" "vs dgst"
base=$(median "$work/dgst-$mib.us")
for name in dgst verify ossl; do
    case $name in
    dgst) label="openssl dgst -sha256" ;;
    verify) label="VerifyPublisherSignature" ;;
    ossl) label="osslsigncode verify" ;;
    esac
    m=$(median "$work/$name-$mib.us")
    lo=$(sort -n "$work/$name-$mib.us" | head -1)
    rss=$(maxof "$work/$name-$mib.rss")
    awk -v l="$label" -v m="$m" -v lo="$lo" -v r="$rss" -v b="$base" \
        'BEGIN { printf "%-32s %10.1f %10.1f %14.1f %9.3f\n", l, m / 1000, lo / 1000, r / 1024, m / b }'
done
awk -v a="$(maxof "$work/verify-$mib.rss")" -v b="$(maxof "$work/verify-$small.rss")" -v m="$mib" -v s="$small" \
    'BEGIN { printf "\npeak RSS of VerifyPublisherSignature: %.1f MiB on %s MiB, %.1f MiB on %s MiB\n", a / 1024, m, b / 1024, s }'
