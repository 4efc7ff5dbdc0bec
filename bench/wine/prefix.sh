# Sourced by the benches that run the Windows build under Wine (bench/wine, bench/resume), after
# bench/common.sh, with $root the tree's root: the bench's own prefix with its server, services
# and desktop, and the CPU of the prefix's processes as /proc counts it.

. "$root/tools/wine/wine.sh"

# bench_wine_prefix PREFIX DESKTOP_EXE: the prefix made like the tests' one (null display
# driver), its server and services started, and the session's desktop held by DESKTOP_EXE
# (bench/wine/Desktop.cpp says why) until bench_wine_stop; returns once the desktop is up and
# its start has settled.
bench_wine_prefix() {
    wine_prefix_ensure "$1"
    wine_server_ensure
    export LANG=C.UTF-8
    unset LC_ALL LC_CTYPE DISPLAY
    "${wine_cmd[@]}" "$2" </dev/null >/dev/null 2>&1 &
    desktop_pid=$!
    # Bounded by time: one look reads every process's environment, slow on a busy machine.
    local deadline=$((SECONDS + 60))
    until desktop_up || [ $SECONDS -ge $deadline ]; do
        kill -0 "$desktop_pid" 2>/dev/null || die "the desktop's holder ended"
        sleep 0.2
    done
    desktop_up || die "Wine's desktop did not start"
    sleep 1 # its start settles before anything is measured
}

# For the caller's clean-up: the desktop's holder and the prefix's server ended.
bench_wine_stop() {
    [ -z "${desktop_pid:-}" ] || kill "$desktop_pid" 2>/dev/null || true
    desktop_pid=
    [ -z "${WINEPREFIX:-}" ] || "$wineserver" -k </dev/null >/dev/null 2>&1 || true
}

desktop_up() {
    local p lines=
    for p in $(prefix_pids); do lines+="$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)"$'\n'; done
    [[ $lines == *'explorer.exe /desktop'* ]]
}

# CPU nanoseconds of each given process so far, one "pid ns" line each: the sum over its
# tasks' schedstat.
cpu_each() {
    local pid task sum run rest
    for pid in "$@"; do
        [ -d "/proc/$pid/task" ] || continue
        sum=0
        for task in /proc/"$pid"/task/*/schedstat; do
            [ -r "$task" ] || continue
            read -r run rest <"$task" 2>/dev/null || continue
            sum=$((sum + run))
        done
        echo "$pid $sum"
    done
}
cpu_ns() { cpu_each "$@" | awk '{ s += $2 } END { print s + 0 }'; }
# The CPU the processes of the second sample took since the first: the whole of those that
# started in between (Wine starts services on demand).
cpu_delta() {
    awk 'NR == FNR { before[$1] = $2; next } { s += ($1 in before) ? $2 - before[$1] : $2 } END { print s + 0 }' \
        "$1" "$2"
}
# The Wine processes of the bench's prefix (Wine's own binaries, with this prefix in their
# environment; the bench has it too), except those given.
prefix_pids() {
    local pid env exe
    for env in /proc/[0-9]*/environ; do
        pid=${env#/proc/}
        pid=${pid%/environ}
        [[ " $* " == *" $pid "* ]] && continue
        exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
        [[ $exe == /usr/lib/wine/* ]] || continue
        tr '\0' '\n' <"$env" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "$pid"
    done
    return 0
}
wine64_version() { "$wine64" --version 2>/dev/null || echo "Wine"; }
ms() { awk -v ns="$1" 'BEGIN { printf "%.1f", ns / 1e6 }'; }
