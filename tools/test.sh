#!/usr/bin/env bash
# The test command: installs what is needed, builds, and runs every test twice, once plainly
# and once under AddressSanitizer and UndefinedBehaviorSanitizer; then cross-builds the Windows
# tree and runs its tests under Wine. Each stage ends with a line of its elapsed time.
set -euo pipefail
# An empty environment (env -i) has no PATH for the programs started below.
export PATH="${PATH:-/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin}"
# Nothing is taken from the caller's locale: the Wine stages set theirs, the rest runs in C.
export LC_ALL=C
cd "$(dirname "$0")/.."
root=$(pwd)

started=$SECONDS
stage_start=$SECONDS
stage_name=""
# stage NAME: ends the stage before (with its time) and starts NAME.
stage() {
  stage_end
  stage_name=$1
  stage_start=$SECONDS
  echo "== $stage_name =="
}
stage_end() {
  [ -z "$stage_name" ] || echo "== $stage_name: $((SECONDS - stage_start)) s"
  stage_name=""
}

if [ "$(id -u)" = 0 ]; then
  stage "install"
  bash tools/install-deps.sh
fi

jobs=$(nproc)
stage "the architecture page against the tree"
bash tools/check-architecture.sh
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

run_suite() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error
}

# The build types a packager may choose, with both compilers, warnings as errors: only the
# updater itself, all at once, each installed into a folder of its own. Not built again here:
# gcc RelWithDebInfo (the plain suite), gcc Debug (the sanitizer build is gcc at -O0 with the
# same warnings), and clang's RelWithDebInfo and MinSizeRel, whose warnings are Release's (clang
# warns before optimising; NDEBUG, the one difference in the source, is set in all three).
build_types() {
  local configs=(gcc/Release gcc/MinSizeRel clang/Release clang/Debug)
  local per=$(( jobs / ${#configs[@]} > 1 ? jobs / ${#configs[@]} : 1 )) pids=() names=() failed=0
  local config cc type cxx dir
  for config in "${configs[@]}"; do
    cc=${config%/*} type=${config#*/}
    cxx=g++; [ "$cc" = clang ] && cxx=clang++
    dir="$root/build/types/$cc-$type"
    mkdir -p "$dir"
    (
      cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DCMAKE_C_COMPILER="$cc" \
        -DCMAKE_CXX_COMPILER="$cxx" -DVARKELO_WERROR=ON -DVARKELO_BUILD_TESTS=OFF -DVARKELO_BUILD_BENCH=OFF &&
      cmake --build "$dir" -j "$per" --target varkelo-updater &&
      rm -rf "$dir/installed" && cmake --install "$dir" --prefix "$dir/installed" &&
      test -x "$dir/installed/bin/varkelo-updater"
    ) > "$dir/build.log" 2>&1 &
    pids+=($!) names+=("$cc-$type")
  done
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
      echo "${names[$i]}: built and installed"
    else
      echo "${names[$i]}: FAILED"; tail -n 40 "$root/build/types/${names[$i]}/build.log"; failed=1
    fi
  done
  return $failed
}

stage "plain build"
run_suite "$root/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARKELO_WERROR=ON
stage "every build type"
build_types
stage "AddressSanitizer and UndefinedBehaviorSanitizer build"
run_suite "$root/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DVARKELO_SANITIZE=ON -DVARKELO_BUILD_BENCH=OFF \
  -DVARKELO_WERROR=ON
stage "Windows build (mingw-w64), its tests under Wine"
run_suite "$root/build/windows" -DCMAKE_TOOLCHAIN_FILE="$root/tools/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARKELO_WERROR=ON
# The packages as they ship: the .deb passes lintian with no error and no warning, and two builds
# of this commit in two folders give the same bytes (the Linux .deb, the Windows .exe and zip).
# Only the updater is built, twice per platform.
package_checks() {
  local per=$(( jobs / 2 > 1 ? jobs / 2 : 1 )) d sums=() failed=0
  for d in one second-folder; do
    rm -rf "$root/build/pkg/$d"
    cmake -S "$root" -B "$root/build/pkg/$d/linux" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DVARKELO_BUILD_TESTS=OFF -DVARKELO_BUILD_BENCH=OFF >/dev/null
    cmake --build "$root/build/pkg/$d/linux" -j "$per" --target varkelo-updater >/dev/null
    (cd "$root/build/pkg/$d/linux" && cpack >/dev/null)
    cmake -S "$root" -B "$root/build/pkg/$d/windows" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$root/tools/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
      -DVARKELO_BUILD_TESTS=OFF >/dev/null
    cmake --build "$root/build/pkg/$d/windows" -j "$per" --target varkelo-updater >/dev/null
    (cd "$root/build/pkg/$d/windows" && cpack >/dev/null)
  done
  local deb=("$root"/build/pkg/one/linux/varkelo-updater_*_amd64.deb)
  echo "lintian --pedantic ${deb[0]##*/}:"
  lintian --pedantic -I --color never --fail-on error,warning "${deb[0]}" || failed=1
  for d in one second-folder; do
    sums+=("$(cd "$root/build/pkg/$d" && sha256sum linux/varkelo-updater_*_amd64.deb \
      windows/app/varkelo-updater.exe windows/varkelo-updater-*-windows-x64.zip)")
  done
  echo "${sums[0]}"
  if [ "${sums[0]}" != "${sums[1]}" ]; then
    echo "the two builds differ:"; diff <(echo "${sums[0]}") <(echo "${sums[1]}") || true; failed=1
  fi
  return $failed
}
stage "packages: lintian, and two builds of one commit byte for byte"
package_checks
stage_end
echo "all tests passed in $((SECONDS - started)) s"
