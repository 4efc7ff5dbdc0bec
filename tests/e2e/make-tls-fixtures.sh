#!/usr/bin/env bash
# make-tls-fixtures.sh DIR: the https server's authority (tlsca.pem) and its certificate for
# localhost and 127.0.0.1 (tls.pem, tls.key), and one for the same names from an authority the
# updater does not know (tlsforeign.pem, tlsforeign.key). Both builds' end-to-end tests use them.
set -euo pipefail
dir=$1
for ca in tlsca tlsother; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/$ca.key" -out "$dir/$ca.pem" \
        -days 3650 -subj "/CN=Varkelo Test TLS Root $ca" -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
done
# NAME CA: NAME.key and NAME.pem, issued by CA.
server_cert() {
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/$1.key" \
        -subj "/CN=localhost" -out "$dir/$1.csr" 2>/dev/null
    printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$dir/$1.ext"
    openssl x509 -req -in "$dir/$1.csr" -CA "$dir/$2.pem" -CAkey "$dir/$2.key" -set_serial "0x$(openssl rand -hex 8)" \
        -days 30 -sha256 -extfile "$dir/$1.ext" -out "$dir/$1.pem" 2>/dev/null
}
server_cert tls tlsca
server_cert tlsforeign tlsother
# The server's certificate is what it claims to be, by a second opinion.
openssl verify -CAfile "$dir/tlsca.pem" -verify_hostname localhost "$dir/tls.pem" >/dev/null
