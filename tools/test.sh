#!/usr/bin/env bash
# The test command: installs what is needed, builds, and runs every test twice, once plainly
# and once under AddressSanitizer and UndefinedBehaviorSanitizer; then cross-builds the Windows
# tree and runs its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "$(id -u)" = 0 ]; then
  bash tools/install-deps.sh
fi

jobs=$(nproc)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

run_suite() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error
}

echo "== plain build =="
run_suite "$root/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== AddressSanitizer and UndefinedBehaviorSanitizer build =="
run_suite "$root/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DVARKELO_SANITIZE=ON -DVARKELO_BUILD_BENCH=OFF
echo "== Windows build (mingw-w64), its tests under Wine =="
run_suite "$root/build/windows" -DCMAKE_TOOLCHAIN_FILE="$root/tools/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "all tests passed"
