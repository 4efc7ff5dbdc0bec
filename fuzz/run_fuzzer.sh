#!/usr/bin/env bash
# run_fuzzer.sh NAME MAX_LEN [SECONDS]: fuzzes fuzz/NAME for SECONDS (default 600) with libFuzzer
# under AddressSanitizer and UndefinedBehaviorSanitizer, starting from the committed corpus. New
# inputs go to fuzz/corpus-work/NAME (not committed); findings to fuzz/corpus-work/NAME-crashes.
set -euo pipefail
name=$1
max_len=$2
seconds=${3:-600}
root=$(cd "$(dirname "$0")/.." && pwd)
here="$root/fuzz/$name"
build="$root/build/fuzz-${name//_/-}"
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DVARKELO_FUZZ=ON \
    -DVARKELO_BUILD_TESTS=OFF -DVARKELO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "${name}_fuzz" -j 8
work="$root/fuzz/corpus-work/$name"
crashes="$root/fuzz/corpus-work/$name-crashes"
mkdir -p "$work" "$crashes"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
"$build/fuzz/$name/${name}_fuzz" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$crashes/" "$work" "$here/corpus"
