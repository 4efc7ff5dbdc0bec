#!/usr/bin/env bash
# run.sh [SECONDS]: fuzzes the reading of response heads for SECONDS (default 600) with libFuzzer
# under AddressSanitizer and UndefinedBehaviorSanitizer, starting from the committed corpus. New
# inputs go to fuzz/corpus-work/http_head (not committed); findings to
# fuzz/corpus-work/http_head-crashes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-600}
build="$root/build/fuzz-http-head"
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DVARKELO_FUZZ=ON \
    -DVARKELO_BUILD_TESTS=OFF -DVARKELO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target http_head_fuzz -j 8
work="$root/fuzz/corpus-work/http_head"
crashes="$root/fuzz/corpus-work/http_head-crashes"
mkdir -p "$work" "$crashes"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
"$build/fuzz/http_head/http_head_fuzz" -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$crashes/" "$work" "$here/corpus"
