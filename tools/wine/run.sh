#!/usr/bin/env bash
# run.sh [--test-program] PREFIX PROGRAM [ARG...]: runs a Windows program under Wine in PREFIX and
# exits with the program's exit code; a program of the build machine runs as itself. Under CTest
# the wine fixture holds the prefix's server (server.sh start), and the program is the only Wine
# start; run on its own, the prefix is made and a server started first. A test program (one that
# always writes, as GoogleTest's do) that ends without writing a byte to standard output or
# standard error fails with a line that says so: Wine did not start it, or it died before its
# first line, and neither may pass for a test's own failure. Should the fixture's server end while
# the program runs, the program is stopped with a line that says so (wine_run_watched).
set -euo pipefail
. "$(dirname "$0")/wine.sh"
test_program=0
if [ "$1" = --test-program ]; then
  test_program=1
  shift
fi
prefix=$1
shift
# The Windows build's Linux-side programs (its end-to-end tests) come through here too, as
# CMake runs every discovered test of a cross build through the emulator: they run as themselves.
magic=""
[ ! -f "$1" ] || IFS= read -r -n 4 magic <"$1" 2>/dev/null || true
if [ "$magic" = $'\x7fELF' ]; then
  export WINEPREFIX=$prefix
  exec "$@"
fi
server=
if wine_fixture_holds "$prefix"; then
  read -r server <"$prefix.server"
else
  wine_prefix_ensure "$prefix"
  wine_server_ensure
fi
export WINEPREFIX=$prefix

# The program writes into two FIFOs that this script also holds open for writing, and each is
# copied on by a reader until an end line written after the program has ended. No end of file is
# awaited: a background service of Wine started by the program inherits its standard handles and
# may hold them long after, and it must hold neither CTest's pipes nor this script.
work=$(mktemp -d "${TMPDIR:-/tmp}/varkelo-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkfifo "$work/out" "$work/err"
exec 3<>"$work/out" 4<>"$work/err"
end="varkelo-run.sh end of output $$ $EPOCHREALTIME"

# copy: standard input to standard output, line by line as it comes, up to the end line, which
# follows a newline of this script's: it ends the program's last line, or, when that had its
# own, makes an empty line that is dropped (empty lines wait for the next line for that). Status
# 0 when the program wrote anything, 3 when not.
copy() {
  local line blanks=0 wrote=3
  while IFS= read -r line; do
    if [ "$line" = "$end" ]; then
      for (( ; blanks > 1; blanks--)); do echo; wrote=0; done
      return "$wrote"
    fi
    if [ -z "$line" ]; then
      blanks=$((blanks + 1))
      continue
    fi
    for (( ; blanks > 0; blanks--)); do echo; done
    printf '%s\n' "$line"
    wrote=0
  done
  return 3
}
copy <"$work/out" &
out_pid=$!
copy <"$work/err" >&2 &
err_pid=$!

start=$EPOCHREALTIME
set +e
if [ -n "$server" ]; then
  wine_run_watched "$server" "${wine_cmd[@]}" "$@" >&3 2>&4
  status=$?
  if [ "$status" = 125 ] && [ -r "$prefix.server-ended" ]; then
    echo "the server's end: $(cat "$prefix.server-ended")" >&4
    [ ! -s "$prefix.server-log" ] || { echo "what it said:"; tail -n 20 "$prefix.server-log"; } >&4
  fi
else
  wine_start "$@" >&3 2>&4
  status=$?
fi
set -e
stop=$EPOCHREALTIME
printf '\n%s\n' "$end" >&3
printf '\n%s\n' "$end" >&4
silent=0
wait "$out_pid" || silent=$((silent + 1))
wait "$err_pid" || silent=$((silent + 1))
if [ "$test_program" = 1 ] && [ "$silent" = 2 ]; then
  ms=$(((${stop/./} - ${start/./}) / 1000))
  echo "wine64 ended with status $status after $ms ms before the program wrote anything" >&2
  [ "$status" != 0 ] || status=1
fi
exit "$status"
