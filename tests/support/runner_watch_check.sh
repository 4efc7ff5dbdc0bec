#!/usr/bin/env bash
# The Wine runner's watch on the fixture's server (wine_run_watched, tools/wine/wine.sh), with a
# stand-in server and programs of the build machine: a program outlives a server that ends, so
# the watch alone decides each case.
set -uo pipefail
. "$(dirname "$0")/../../tools/wine/wine.sh"
failed=0
expect() { # NAME WANT_STATUS WANT_ERR STATUS ERR
  if [ "$4" != "$2" ] || [ "$5" != "$3" ]; then
    echo "$1: got status $4, errors [$5]"
    failed=1
  else
    echo "$1: status $4"
  fi
}
err=$(mktemp)
trap 'rm -f "$err"' EXIT
line() { echo "the Wine server of the prefix (process $1) ended while the program ran; the program was stopped"; }

sleep 600 &
server=$!
wine_run_watched "$server" sh -c 'echo out; exit 7' 2>"$err" >/dev/null
status=$?
expect "the server stays" 7 "" "$status" "$(cat "$err")"
# The program itself ends the server, then waits as a program of a server gone does.
wine_run_watched "$server" sh -c "kill $server; exec sleep 600" 2>"$err"
status=$?
expect "the server ends while the program runs" 125 "$(line "$server")" "$status" "$(cat "$err")"
wait "$server" 2>/dev/null
wine_run_watched "$server" sleep 600 2>"$err"
status=$?
expect "the server is gone before the start" 125 "$(line "$server")" "$status" "$(cat "$err")"
# Nothing of the watch is left behind: no watcher, no program.
left=$(jobs -p)
[ -z "$left" ] || { echo "left running: $left"; failed=1; }
exit "$failed"
