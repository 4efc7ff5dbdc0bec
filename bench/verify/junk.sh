#!/usr/bin/env bash
# junk.sh [BUILD_DIR] [ROUNDS]
# What an endless body that is no signed program costs the download, the updater's road (judged:
# watched from its first byte) beside the road that downloads to the end and then checks (plain):
# text, zeros, and a PE image without a certificate table followed by zeros, each from a loopback
# server that never stops sending. Medians of ROUNDS (default 3) runs; writes the table to stdout.
# BUILD_DIR (default build/bench) must hold varkelo-junk-bench and varkelo-mkpe.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
rounds=${2:-3}
if [ ! -x "$build/bench/verify/varkelo-junk-bench" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARKELO_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" --target varkelo-junk-bench varkelo-mkpe -j 4 >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/tools/mkpe/varkelo-mkpe" "$work/nocert.exe" 200000
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

printf '| body | road | bytes stored | bytes sent by the server | wall s | ended by |\n|---|---|---:|---:|---:|---|\n'
for kind in text zeros pe; do
    arg=$kind
    [ "$kind" = pe ] && arg=$work/nocert.exe
    for road in plain judged; do
        : >"$work/runs"
        for _ in $(seq "$rounds"); do
            "$build/bench/verify/varkelo-junk-bench" "$road" "$work" "$arg" >>"$work/runs"
        done
        stored=$(awk '{print $1}' "$work/runs" | median)
        sent=$(awk '{print $2}' "$work/runs" | median)
        wall=$(awk '{print $3}' "$work/runs" | median)
        why=$(head -1 "$work/runs" | sed 's/^[^(]*(\(.*\))$/\1/')
        label=$kind
        [ "$kind" = pe ] && label="PE without a certificate table, then zeros"
        printf '| %s | %s | %s | %s | %s | %s |\n' "$label" "$road" "$stored" "$sent" "$wall" "$why"
    done
done
