#!/usr/bin/env bash
# make-fixtures.sh DIR MKPE PKI: a test CA, the publisher's and another publisher's code-signing
# certificates, and the installers the end-to-end tests serve.
set -euo pipefail
dir=$1 mkpe=$2 pki=$3
# A folder of this run's own, so that two builds making the fixtures at once cannot clash.
mkdir -p "$(dirname "$dir")"
tmp=$(mktemp -d "$dir.tmp.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
bash "$pki" ca "$tmp" testca "Varkelo Test Root"
bash "$pki" cert "$tmp" publisher "Varkelo Software" testca codesign
bash "$pki" cert "$tmp" other "Someone Else" testca codesign
"$mkpe" "$tmp/unsigned.exe" 200000
"$mkpe" "$tmp/big-unsigned.exe" 2500000
bash "$pki" sign "$tmp" publisher "$tmp/unsigned.exe" "$tmp/signed.exe"
bash "$pki" sign "$tmp" other "$tmp/unsigned.exe" "$tmp/other.exe"
bash "$pki" sign "$tmp" publisher "$tmp/big-unsigned.exe" "$tmp/big.exe"
# The https server's authority and its certificate for localhost and 127.0.0.1, and one from an
# authority the updater does not know.
tls_cert() { # NAME CA: NAME.key, NAME.pem issued by CA
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/$1.key" \
        -subj "/CN=localhost" -out "$tmp/$1.csr" 2>/dev/null
    printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$tmp/$1.ext"
    openssl x509 -req -in "$tmp/$1.csr" -CA "$tmp/$2.pem" -CAkey "$tmp/$2.key" -set_serial "0x$(openssl rand -hex 8)" \
        -days 30 -sha256 -extfile "$tmp/$1.ext" -out "$tmp/$1.pem" 2>/dev/null
}
for ca in tlsca tlsother; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/$ca.key" -out "$tmp/$ca.pem" \
        -days 3650 -subj "/CN=Varkelo Test TLS Root $ca" -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
done
tls_cert tls tlsca
tls_cert tlsforeign tlsother
rm -rf "$dir"
mv -T "$tmp" "$dir" 2>/dev/null || [ -d "$dir" ]
