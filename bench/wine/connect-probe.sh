#!/usr/bin/env bash
# What Wine reports for connections the peer ends right after the accept: builds
# bench/wine/ConnectProbe.cpp with mingw-w64 and runs it in a private Wine prefix, ROUNDS rounds
# for each way the peer can end them.
#
#   bash bench/wine/connect-probe.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
rounds=${1:-500}
if ! [[ $rounds =~ ^[0-9]+$ ]] || [ "$rounds" -lt 1 ] || [ "$rounds" -gt 10000 ]; then
    echo "ROUNDS takes 1 to 10000" >&2
    exit 2
fi
out=$root/build/connect-probe
mkdir -p "$out"
mingw_cxx=$(sed -n 's/^set(VARKELO_MINGW_TRIPLE \(.*\))$/\1/p' tools/cmake/mingw-w64.cmake)-g++-posix
"$mingw_cxx" -std=c++20 -O2 -Wall -Wextra -Werror -static -o "$out/connect-probe.exe" \
    bench/wine/ConnectProbe.cpp -lws2_32
. "$root/tools/wine/wine.sh"
export LC_ALL=C.UTF-8
wine_prefix_ensure "$out/wine-prefix"
wine_server_ensure
for mode in close shutdown reset; do
    timeout -k 5 $((rounds * 3 + 60)) "${wine_cmd[@]}" "$out/connect-probe.exe" "$rounds" "$mode" </dev/null
done
