#!/usr/bin/env bash
# The run command: installs what is needed, makes a demo certificate authority and a signed
# sample installer, serves it from nginx on 127.0.0.1, builds the updater with its URL and trust
# anchors pointed at them, runs it in its window (on a private Xvfb when there is no display)
# with a recording stand-in for xdg-open, and says what happened.
#
#   bash tools/demo.sh [--windows [--dpi N]] [--screenshot FILE]
#       --screenshot  also saves a picture of the window once its bar shows a third of the
#                     download (read from the window itself: its published controls on Linux, its
#                     controls' texts through the Win32 calls under Wine); no picture is a failure
#       --windows     the Windows program instead, cross-built and run under Wine with its X11
#                     driver (Wine draws the frame itself, as no window manager runs); the shell
#                     is Wine's own, and the installer is a small signed Windows program that
#                     leaves a marker file when it is started
#       --dpi N       the Wine display's DPI (96, 144 for 150 %, 192 for 200 %); default 96
set -euo pipefail
# An empty environment (env -i) has no PATH for the programs started below.
export PATH="${PATH:-/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin}"
cd "$(dirname "$0")/.."
root=$(pwd)

screenshot=
windows=
dpi=96
while [ $# -gt 0 ]; do
    case $1 in
        --screenshot)
            screenshot=$(realpath -m "${2:?--screenshot needs a file}")
            shift 2
            ;;
        --windows)
            windows=1
            shift
            ;;
        --dpi)
            dpi=${2:?--dpi needs a number}
            [[ $dpi =~ ^[0-9]+$ ]] && [ "$dpi" -ge 96 ] && [ "$dpi" -le 480 ] || { echo "demo: --dpi takes 96 to 480" >&2; exit 2; }
            shift 2
            ;;
        *)
            echo "usage: $0 [--windows [--dpi N]] [--screenshot FILE]" >&2
            exit 2
            ;;
    esac
done
if [ "$dpi" != 96 ] && [ -z "$windows" ]; then
    echo "demo: --dpi is for --windows (the Linux window is drawn at the design's pixels)" >&2
    exit 2
fi

if [ "$(id -u)" = 0 ]; then
    bash tools/install-deps.sh
fi

work=$root/build/demo
rm -rf "$work/pki" "$work/www" "$work/run" "$work/bin"
mkdir -p "$work/pki" "$work/www/downloads/products" "$work/run" "$work/bin" "$work/nginx/logs"

pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
}
trap cleanup EXIT

echo "== demo certificate authority and publisher certificate =="
bash tools/pki.sh ca "$work/pki" demoCA "Varkelo Demo Root"
bash tools/pki.sh cert "$work/pki" publisher "Varkelo Software" demoCA codesign

echo "== a loopback web server =="
# A port nobody listens on; nginx then proves it free by binding it.
port=
for _ in $(seq 1 40); do
    candidate=$((40000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
        cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 16; }
http {
    access_log $work/nginx/logs/access.log;
    client_body_temp_path $work/nginx/tmp-body;
    proxy_temp_path $work/nginx/tmp-proxy;
    fastcgi_temp_path $work/nginx/tmp-fastcgi;
    uwsgi_temp_path $work/nginx/tmp-uwsgi;
    scgi_temp_path $work/nginx/tmp-scgi;
    types { application/octet-stream exe; }
    server {
        listen 127.0.0.1:$candidate;
        root $work/www;
        # Slow enough to watch the bar move.
        limit_rate 600k;
    }
}
CONF
        nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
        ngpid=$!
        for _ in $(seq 1 50); do
            if (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
                port=$candidate
                break
            fi
            kill -0 "$ngpid" 2>/dev/null || break
            sleep 0.1
        done
        if [ -n "$port" ]; then
            pids+=("$ngpid")
            break
        fi
        kill "$ngpid" 2>/dev/null || true
        wait "$ngpid" 2>/dev/null || true
    fi
done
[ -n "$port" ] || { echo "demo: no free loopback port for nginx" >&2; exit 1; }
url="http://127.0.0.1:$port/downloads/products/Varkelo.exe"
echo "serving $url"

echo "== building the updater for that URL and that certificate authority =="
if [ -n "$windows" ]; then
    cmake -S . -B "$work/windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE=tools/cmake/mingw-w64.cmake \
        -DVARKELO_BUILD_TESTS=OFF "-DVARKELO_DOWNLOAD_URL=$url" "-DVARKELO_TRUST_ANCHORS=$work/pki/demoCA.pem" >/dev/null
    cmake --build "$work/windows" --target varkelo-updater -j "$(nproc)"
    updater_exe=$work/windows/app/varkelo-updater.exe
else
    cmake -S . -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARKELO_BUILD_TESTS=OFF \
        -DVARKELO_BUILD_BENCH=OFF "-DVARKELO_DOWNLOAD_URL=$url" "-DVARKELO_TRUST_ANCHORS=$work/pki/demoCA.pem" >/dev/null
    cmake --build "$work/build" --target varkelo-updater varkelo-mkpe -j "$(nproc)"
fi

echo "== a signed sample installer =="
if [ -n "$windows" ]; then
    # A Windows program that writes "<its path>.opened" when started (the end-to-end tests' marker),
    # made about 3 MB by data it carries, so that the download lasts a few seconds.
    mingw=x86_64-w64-mingw32-g++-posix
    printf 'extern const unsigned char DemoPadding[3000000] = {1};\n' >"$work/bin/padding.cpp"
    "$mingw" -O2 -static -mwindows -s tests/e2e/win/Marker.cpp "$work/bin/padding.cpp" -o "$work/pki/sample.exe"
    # What the window shows, read as any Windows program reads another's controls.
    "$mingw" -O2 -static -s tools/demo/WindowTexts.cpp -o "$work/bin/window-texts.exe" -luser32
else
    "$work/build/tools/mkpe/varkelo-mkpe" "$work/pki/sample.exe" 3000000
fi
served=$work/www/downloads/products/Varkelo.exe
bash tools/pki.sh sign "$work/pki" publisher "$work/pki/sample.exe" "$served"
echo "$(stat -c %s "$served") bytes, signed by CN=Varkelo Software under Varkelo Demo Root"

# xdg-open would start whatever the desktop associates with .exe; this one writes down what it
# was handed instead.
cat >"$work/bin/xdg-open" <<'STUB'
#!/bin/bash
printf '%s\n' "$1" >"$DEMO_OPENED"
STUB
chmod +x "$work/bin/xdg-open"

display=${DISPLAY:-}
if [ -z "$display" ] || ! xdpyinfo >/dev/null 2>&1; then
    echo "== no display: starting Xvfb =="
    : >"$work/run/display"
    # A screen of 1024x768 at 96 DPI, as large again in proportion at a higher DPI.
    Xvfb -displayfd 3 -screen 0 $((1024 * dpi / 96))x$((768 * dpi / 96))x24 -dpi "$dpi" -nolisten tcp 3>"$work/run/display" >/dev/null 2>&1 &
    pids+=("$!")
    for _ in $(seq 1 100); do
        [ -s "$work/run/display" ] && break
        sleep 0.1
    done
    [ -s "$work/run/display" ] || { echo "demo: Xvfb did not start" >&2; exit 1; }
    display=:$(head -n1 "$work/run/display")
fi

target=$work/run/Varkelo-new.exe
opened=$work/run/opened
export DEMO_OPENED=$opened
if [ -n "$windows" ]; then
    echo "== a Wine prefix with the X11 driver on display $display at $dpi DPI =="
    . tools/wine/wine.sh
    export DISPLAY=$display
    wine_prefix_ensure "$work/wine-prefix"
    # Marlett (fonts-wine) draws the frame's close box; this Wine finds it only in the prefix. Only
    # it: with Wine's Tahoma the caption would take a face without Chinese.
    cp -n /usr/share/wine/fonts/marlett.ttf "$work/wine-prefix/drive_c/windows/Fonts/" 2>/dev/null || true
    {
        wine_start reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d x11 /f
        # No window manager: Wine manages and draws the frames itself.
        wine_start reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f
        wine_start reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f
        # The display's DPI, which Wine reads when a program starts.
        wine_start reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f
        # The desktop process read the driver when it started: the next start reads x11.
        "$wineserver" -k
    } </dev/null >/dev/null 2>&1
    wine_server_ensure
    stop_wine() { "$wineserver" -k </dev/null >/dev/null 2>&1 || true; }
    trap 'cleanup; stop_wine' EXIT
fi
echo "== running the updater on display $display =="
set +e
if [ -n "$windows" ]; then
    (cd "$work/run" && exec "${wine_cmd[@]}" "$updater_exe" "Z:$target" </dev/null >/dev/null 2>&1) &
else
    (cd "$work/run" && DISPLAY=$display PATH="$work/bin:$PATH" exec "$work/build/app/varkelo-updater" "$target") &
fi
updater=$!
# The window's own progress: its bar's position as the window shows it, empty until it is up.
# The X tools read the window's UTF-8 name and texts in a UTF-8 locale whatever the caller's.
window_id() {
    DISPLAY=$display LC_ALL=C.UTF-8 xwininfo -root -tree 2>/dev/null | grep -F '"Varkelo升级"' | head -n1 | awk '{print $1}'
}
# Under Wine the reader waits inside Windows for PERCENT (a Wine start per look would miss it).
bar_position() {
    if [ -n "$windows" ]; then
        wine_start "$work/bin/window-texts.exe" "$@" </dev/null 2>/dev/null |
            awk -F '\t' '{ sub(/\r$/, "") } tolower($1) == "msctls_progress32" { print $3; exit }'
    else
        local id
        id=$(window_id)
        [ -n "$id" ] || return 0
        # The window publishes "NAME<tab>VISIBLE<tab>TEXT" lines; xprop shows them as one C string.
        DISPLAY=$display LC_ALL=C.UTF-8 xprop -id "$id" _VKL_CONTROLS 2>/dev/null | grep -oE 'ProgressBar1\\t[01]\\t[0-9-]+' |
            head -n1 | grep -oE '[0-9-]+$'
    fi
}
shot=
if [ -n "$screenshot" ]; then
    # A third of the way through the download, as the window itself shows it.
    seen=
    deadline=$((SECONDS + 60))
    while [ "$SECONDS" -lt "$deadline" ]; do
        kill -0 "$updater" 2>/dev/null || break
        position=$(bar_position 33 1 || true)
        [ -n "$position" ] && seen=$position
        if [ -n "$position" ] && [ "$position" -ge 33 ]; then
            # The window's outer rectangle (with Wine, its frame is part of it), cut from the screen.
            geometry=$(DISPLAY=$display LC_ALL=C.UTF-8 xwininfo -root -tree | grep -F '"Varkelo升级"' | head -n1 |
                grep -oE '[0-9]+x[0-9]+\+-?[0-9]+\+-?[0-9]+' | head -n1)
            mkdir -p "$(dirname "$screenshot")"
            rm -f "$screenshot"
            if [ -n "$geometry" ] && DISPLAY=$display import -window root -crop "$geometry" +repage "$screenshot" &&
                [ -s "$screenshot" ]; then
                shot="window ($geometry) at ${position}% saved to $screenshot"
                echo "$shot"
            fi
            break
        fi
        sleep 0.1
    done
    if [ -z "$shot" ]; then
        echo "demo: NO PICTURE TAKEN: the window's bar was last seen at ${seen:-no position}%" \
            "(the updater may have ended first, or the screen could not be read)" >&2
    fi
fi
for _ in $(seq 1 1200); do
    kill -0 "$updater" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$updater" 2>/dev/null; then
    echo "demo: the updater did not end within two minutes" >&2
    kill "$updater"
fi
wait "$updater"
status=$?
set -e
sleep 0.5  # the opener is started, not waited for

echo
echo "== what happened =="
echo "updater exit code: $status"
if [ -f "$target" ]; then
    got=$(stat -c %s "$target")
    if cmp -s "$target" "$served"; then same="identical to the served file"; else same="differs from the served file"; fi
    echo "bytes downloaded: $got ($same)"
else
    echo "bytes downloaded: none (no file left)"
fi
if [ -n "$windows" ]; then
    # A verified file goes to ShellExecuteW, and the installer Wine starts writes its marker.
    marker=$target.opened
    for _ in $(seq 1 50); do
        [ -s "$marker" ] && break
        sleep 0.1
    done
    if [ -s "$marker" ]; then
        echo "signature verdict: verified (publisher Varkelo Software), so the updater handed the file to the shell"
        echo "the installer ran: its marker $marker says it was started as $(cat "$marker")"
    else
        echo "signature verdict: not verified, or the hand-over failed: no installer ran (no $marker)"
    fi
elif [ -s "$opened" ]; then
    echo "signature verdict: verified (publisher Varkelo Software), so the updater handed the file on"
    echo "file handed to the opener: $(cat "$opened")"
else
    echo "signature verdict: not verified, so nothing was handed on"
    echo "file handed to the opener: none"
fi
if [ -f "$target" ]; then
    if osslsigncode verify -CAfile "$work/pki/demoCA.pem" -in "$target" >/dev/null 2>&1; then
        echo "second opinion (osslsigncode verify): signature valid"
    else
        echo "second opinion (osslsigncode verify): signature not valid"
    fi
fi
if [ -n "$screenshot" ]; then
    if [ -n "$shot" ]; then
        echo "picture: $shot"
    else
        echo "picture: none could be taken" >&2
        exit 1
    fi
fi
