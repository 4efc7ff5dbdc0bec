#!/usr/bin/env bash
# fresh-root.sh ROOT: the .deb as a user meets it, as root on a Debian 12 machine. ROOT (made
# with debootstrap --variant=minbase bookworm when it is not a Debian root yet) gets the package
# with `apt install --no-install-recommends`, a throw-away root certificate through
# update-ca-certificates and an opener that only writes down what it was handed; then the
# updater, built to fetch from a private https nginx on 127.0.0.1 whose certificate and signer
# that root issued, must download the signed installer, verify it and open it; and
# `man varkelo-updater` must show the manual page. The build is build/fresh-root.
set -euo pipefail
[ $# = 1 ] || { echo "usage: fresh-root.sh ROOT" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "fresh-root.sh: needs root (debootstrap, chroot)" >&2; exit 1; }
cd "$(dirname "$0")/../.."
src=$(pwd) R=$(realpath -m "$1") w=$src/build/fresh-root
if [ ! -f "$R/etc/debian_version" ]; then
    echo "== debootstrap --variant=minbase bookworm $R =="
    debootstrap --variant=minbase bookworm "$R" >"$R.debootstrap.log" 2>&1 ||
        { tail -n 20 "$R.debootstrap.log" >&2; exit 1; }
fi
cp /etc/resolv.conf "$R/etc/resolv.conf"
grep -q '^127.0.0.1[[:space:]].*localhost' "$R/etc/hosts" 2>/dev/null || printf '127.0.0.1\tlocalhost\n' >>"$R/etc/hosts"

rm -rf "$w/pki" "$w/www" "$w/nginx"
mkdir -p "$w/pki" "$w/www" "$w/nginx/logs"
echo "== a root, a publisher and a server certificate =="
VARKELO_PKI_KEY=ec bash tools/pki.sh ca "$w/pki" root "Varkelo Fresh Root"
VARKELO_PKI_KEY=ec bash tools/pki.sh cert "$w/pki" publisher "Varkelo Software" root codesign
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$w/pki/server.key" \
    -subj /CN=localhost -out "$w/pki/server.csr" 2>/dev/null
printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost\n' \
    >"$w/pki/server.ext"
openssl x509 -req -in "$w/pki/server.csr" -CA "$w/pki/root.pem" -CAkey "$w/pki/root.key" -CAcreateserial \
    -days 30 -extfile "$w/pki/server.ext" -out "$w/pki/server.pem" 2>/dev/null

echo "== https on 127.0.0.1 =="
ngpid= port=
cleanup() {
    [ -z "$ngpid" ] || kill "$ngpid" 2>/dev/null || true
    ! mountpoint -q "$R/proc" || umount "$R/proc"
}
trap cleanup EXIT
for _ in $(seq 1 40); do
    candidate=$((40000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null && continue
    cat >"$w/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $w/nginx/nginx.pid;
error_log $w/nginx/logs/error.log;
events { worker_connections 16; }
http {
    access_log $w/nginx/logs/access.log;
    client_body_temp_path $w/nginx/tmp-body;
    proxy_temp_path $w/nginx/tmp-proxy;
    fastcgi_temp_path $w/nginx/tmp-fastcgi;
    uwsgi_temp_path $w/nginx/tmp-uwsgi;
    scgi_temp_path $w/nginx/tmp-scgi;
    server {
        listen 127.0.0.1:$candidate ssl;
        ssl_certificate $w/pki/server.pem;
        ssl_certificate_key $w/pki/server.key;
        root $w/www;
    }
}
CONF
    nginx -p "$w/nginx" -c "$w/nginx/nginx.conf" &
    ngpid=$!
    for _ in $(seq 1 50); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
        kill -0 "$ngpid" 2>/dev/null || break
        sleep 0.1
    done
    [ -z "$port" ] || break
    kill "$ngpid" 2>/dev/null || true
    wait "$ngpid" 2>/dev/null || true
    ngpid=
done
[ -n "$port" ] || { echo "fresh-root.sh: no free loopback port for nginx" >&2; exit 1; }

echo "== the .deb, fetching https://localhost:$port/Varkelo.exe =="
cmake -S . -B "$w/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARKELO_BUILD_TESTS=OFF \
    -DVARKELO_BUILD_BENCH=OFF -DVARKELO_DOWNLOAD_URL="https://localhost:$port/Varkelo.exe" >/dev/null
cmake --build "$w/build" -j "$(( $(nproc) > 6 ? 6 : $(nproc) ))" --target varkelo-updater varkelo-mkpe >/dev/null
rm -f "$w/build"/varkelo-updater_*.deb
(cd "$w/build" && cpack >/dev/null 2>&1)
deb=$(ls "$w/build"/varkelo-updater_*_amd64.deb)
"$w/build/tools/mkpe/varkelo-mkpe" "$w/pki/sample.exe" 3000000
bash tools/pki.sh sign "$w/pki" publisher "$w/pki/sample.exe" "$w/www/Varkelo.exe" >/dev/null
cp "$deb" "$R/tmp/"
cp "$w/pki/root.pem" "$R/tmp/fresh-root.crt"
mountpoint -q "$R/proc" || mount -t proc proc "$R/proc"

echo "== in $R =="
chroot "$R" env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/root LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive bash -euc "
  apt-get update -qq
  apt-get purge -y -qq varkelo-updater >/dev/null 2>&1 || true
  apt-get install -y --no-install-recommends /tmp/${deb##*/} >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }
  sed -n '/^The following NEW/,/^[0-9]* upgraded/p' /tmp/apt.log
  printf '#!/bin/sh\nprintf \"%%s\\\\n\" \"\$@\" >/tmp/opened\n' >/usr/local/bin/xdg-open
  chmod +x /usr/local/bin/xdg-open
  rm -f /usr/local/share/ca-certificates/fresh-root.crt; update-ca-certificates --fresh >/dev/null 2>&1
  rm -rf /tmp/dl /tmp/opened; mkdir /tmp/dl; cd /tmp/dl
  echo 'before the root is trusted:'
  timeout 120 varkelo-updater
  [ ! -e /tmp/opened ] && [ -z \"\$(ls -A /tmp/dl)\" ] || { echo 'opened or left a file from an untrusted server' >&2; exit 1; }
  echo 'after update-ca-certificates:'
  cp /tmp/fresh-root.crt /usr/local/share/ca-certificates/fresh-root.crt
  update-ca-certificates 2>&1 | grep -E 'added|done'
  rm -rf /tmp/dl /tmp/opened; mkdir /tmp/dl; cd /tmp/dl
  timeout 120 varkelo-updater; echo \"varkelo-updater ended with \$?\"
  [ -f /tmp/opened ] || { echo 'nothing was opened' >&2; exit 1; }
  echo \"opened: \$(cat /tmp/opened)\"
  sha256sum /tmp/dl/*
  apt-get install -y -qq --no-install-recommends man-db >/dev/null 2>&1
  MANWIDTH=80 man varkelo-updater 2>/dev/null | col -b | head -n 8
"
echo "served: $(sha256sum <"$w/www/Varkelo.exe")"
cmp "$w/www/Varkelo.exe" "$R/tmp/dl/Varkelo新.exe"
echo "fresh root: installed, downloaded over https, verified and opened"
