# Sourced by the Wine scripts: the binaries, and the environment every Wine start gets.
wine64=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs, and no menu entries or file associations in the home folder.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEARCH=win64
# Wine turns Windows names into Unix ones through the locale's character set: without a UTF-8
# locale (an empty environment has none) no name beyond ASCII can be made. One locale for every
# caller, whatever it brings.
export LC_ALL=C.UTF-8

# Every Wine start goes through here. Wine's loader is a program at a fixed address, and Debian's
# Wine has no preloader to reserve Windows' address ranges before anything else is mapped: the
# kernel puts the loader's brk heap anywhere in the gigabyte above it, and about one start in 8000
# the heap covers the shared user data page at 0x7ffe0000, where Wine then ends with status 1
# before the program runs ("failed to map the shared user data", silent under WINEDEBUG=-all).
# Without address randomisation the heap starts right after the loader, 48 MiB below that page.
# wine_cmd is the same start as words, for a caller that puts a program before it (timeout).
wine_cmd=(setarch x86_64 -R "$wine64")
wine_start() {
  "${wine_cmd[@]}" "$@"
}

# Makes the prefix $1 once: booted, no display driver (windows, timers and fonts work without
# a display), and the label font's names mapped to a CJK face that is installed. Serialised by a
# lock, so that parallel first starts make it once.
wine_prefix_ensure() {
  local prefix=$1
  export WINEPREFIX=$prefix
  [ -f "$prefix/.varkelo-ready" ] && return 0
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    [ -f "$prefix/.varkelo-ready" ] && exit 0
    rm -rf "$prefix"
    # All output to /dev/null, so no background service of Wine holds a caller's pipe.
    {
      wine_start wineboot --init
      wine_start reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
      for face in 宋体 SimSun; do
        wine_start reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$face" /d "WenQuanYi Zen Hei" /f
      done
      "$wineserver" -w
    } </dev/null >/dev/null 2>&1
    touch "$prefix/.varkelo-ready"
  ) 9>"$prefix.lock"
}

# A persistent server for the prefix and Wine's services, started with output to /dev/null,
# so that the programs started later inherit no pipe of theirs. It ends by itself a while
# after its last client, should nobody stop it.
wine_server_ensure() {
  "$wineserver" -p120 </dev/null >/dev/null 2>&1 || true
  wine_start cmd /c exit </dev/null >/dev/null 2>&1 || true
}

# The socket a server of the prefix $1 listens on: Debian's Wine keeps it in a folder of a random
# name below $TMPDIR that the prefix's file "wineserver" names, Wine itself in /tmp/.wine-UID.
wine_server_socket() {
  local dev ino dir=/tmp/.wine-$(id -u)
  read -r dev ino < <(stat -c '%d %i' "$1")
  [ ! -r "$1/wineserver" ] || dir=${TMPDIR:-/tmp}/$(cat "$1/wineserver")
  printf '%s/server-%x-%x/socket\n' "$dir" "$dev" "$ino"
}

# The CTest fixture's server for the prefix $1: run in the foreground under a shell of a session
# of its own that lives exactly as long as the server, whose process id is written to $1.server
# (the server's watch in the runner, wine_run_watched, takes it) once one Wine start against
# it (which also starts Wine's services, with no pipe of the caller's) has come through. With a
# desktop holder $2 (tests/support/WineDesktop.cpp), the session's desktop is held from here on.
wine_fixture_start() {
  local prefix=$1 holder=${2:-} pid line sock deadline
  export WINEPREFIX=$prefix
  rm -f "$prefix.server"
  # One server a prefix: one left by an earlier run is ended first.
  "$wineserver" -k </dev/null >/dev/null 2>&1 || true
  "$wineserver" -w </dev/null >/dev/null 2>&1 || true
  # No client comes before the server listens: one that finds no server starts one of its own,
  # and the fixture's then finds the prefix taken and ends (status 2).
  sock=$(wine_server_socket "$prefix")
  rm -f "$sock"
  # Its status goes to $1.server-ended when it ends, what it says to $1.server-log, and a crash
  # leaves a core in its folder.
  rm -f "$prefix.server-ended" "$prefix.server-log"
  setsid bash -c 'ulimit -c unlimited 2>/dev/null; "$0" -f -p120 2>"$1.server-log"
    echo "status $? at $(date -u +%T.%N)" >"$1.server-ended"' \
    "$wineserver" "$prefix" </dev/null >/dev/null 2>&1 &
  pid=$!
  deadline=$((SECONDS + 30))
  until [ -S "$sock" ] || ! kill -0 "$pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; do sleep 0.01; done
  wine_start cmd /c exit </dev/null >/dev/null 2>&1 || true
  if [ -n "$holder" ]; then
    # Its line says the desktop is up; no end of file is awaited, the desktop holds the FIFO too.
    rm -f "$prefix.desktop"
    mkfifo "$prefix.desktop"
    setsid "${wine_cmd[@]}" "$holder" </dev/null >"$prefix.desktop" 2>/dev/null &
    read -r -t 60 line <"$prefix.desktop" || true
    rm -f "$prefix.desktop"
  fi
  if kill -0 "$pid" 2>/dev/null; then
    echo "$pid" >"$prefix.server"
  fi
}

wine_fixture_stop() {
  export WINEPREFIX=$1
  rm -f "$1.server"
  "$wineserver" -k </dev/null >/dev/null 2>&1 || true
}

# wine_run_watched SERVER CMD...: runs CMD and returns its status; should the process SERVER (the
# fixture's Wine server) end first, CMD is killed, a line says so, and the status is 125. A Wine
# program whose server has gone waits for it for ever, its threads blocked on their pipes. The
# watch looks once a second; the program is waited for by its own id, which holds even when it
# has ended before the wait begins.
wine_run_watched() {
  local server=$1 prog watch status
  shift
  (exec "$@") &
  prog=$!
  (
    while kill -0 "$server" 2>/dev/null; do sleep 1; done
    kill -KILL "$prog" 2>/dev/null
  ) </dev/null >/dev/null 2>&1 &
  watch=$!
  # (The shell's own word on a killed job is not the program's output.)
  wait "$prog" 2>/dev/null
  status=$?
  # The watch is ended before anything else, while the program's id cannot have been given again.
  kill "$watch" 2>/dev/null || true
  wait "$watch" 2>/dev/null || true
  # The fixture stops its server only once every program has ended.
  if ! kill -0 "$server" 2>/dev/null; then
    echo "the Wine server of the prefix (process $server) ended while the program ran; the program was stopped" >&2
    return 125
  fi
  return "$status"
}

# True while the fixture's server for the prefix $1 runs; a bash builtin, no process started.
wine_fixture_holds() {
  local pid
  [ -f "$1/.varkelo-ready" ] && [ -r "$1.server" ] && read -r pid <"$1.server" 2>/dev/null &&
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}
