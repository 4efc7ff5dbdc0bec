# Sourced by the whole-program bench scripts (compare and wine): the start every run shares
# (the repetitions checked, what it needs installed when it runs as root, a log with the time
# since the start), and a private nginx on 127.0.0.1: its configuration, its start and the wait
# until it answers, all inside the script's $tmp/nginx, and its stop, which the script's
# clean-up calls.

# bench_start REPS MIN MAX: refuses a repetition count outside MIN..MAX; as root, installs
# what the benches need (tools/install-deps.sh, from the tree's root).
bench_start() {
    if ! [[ $1 =~ ^[0-9]+$ ]] || [ "$1" -lt "$2" ] || [ "$1" -gt "$3" ]; then
        echo "--reps takes $2 to $3" >&2
        exit 2
    fi
    if [ "$(id -u)" = 0 ]; then
        bash tools/install-deps.sh
    fi
    bench_started=$SECONDS
}
log() { printf '[%4ds] %s\n' $((SECONDS - bench_started)) "$*" >&2; }
die() {
    log "error: $*"
    exit 1
}

# Debian puts nginx in /usr/sbin, which is not on every user's PATH.
nginx=$(command -v nginx || echo /usr/sbin/nginx)
nginx_pid=

# nginx_start PORT PROBE_URL HTTP_LINES SERVER_LINES: nginx on 127.0.0.1:PORT with the caller's
# lines in its http and server blocks, in the background (nginx_pid). 0 once PROBE_URL answers;
# 1 when it never does, nginx stopped again.
nginx_start() {
    local port=$1 probe=$2 http_lines=$3 server_lines=$4 user_line= i
    [ -x "$nginx" ] || die "nginx is not installed (run as root to install it)"
    mkdir -p "$tmp/nginx/logs" "$tmp/nginx/temp"
    # The workers drop to an unprivileged user when we are root.
    [ "$(id -u)" = 0 ] && user_line="user nobody nogroup;"
    cat >"$tmp/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
pid $tmp/nginx/logs/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 64; }
http {
$http_lines
    sendfile on;
    default_type application/octet-stream;
    client_body_temp_path $tmp/nginx/temp/body;
    proxy_temp_path $tmp/nginx/temp/proxy;
    fastcgi_temp_path $tmp/nginx/temp/fastcgi;
    uwsgi_temp_path $tmp/nginx/temp/uwsgi;
    scgi_temp_path $tmp/nginx/temp/scgi;
    server {
        listen 127.0.0.1:$port;
$server_lines
    }
}
CONF
    "$nginx" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" &
    nginx_pid=$!
    for i in $(seq 50); do
        curl -s -o /dev/null -r 0-0 "$probe" && return 0
        kill -0 "$nginx_pid" 2>/dev/null || break
        sleep 0.1
    done
    nginx_stop
    return 1
}

nginx_stop() {
    if [ -n "$nginx_pid" ]; then
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
        nginx_pid=
    fi
}
