#!/usr/bin/env bash
# make-sign-pki.sh DIR PKI: the authority that signs the test updaters, a publisher certificate
# under it, and the same certificate and key as a PKCS#12 file locked by the password in
# DIR/password.txt.
set -euo pipefail
dir=$1 pki=$2
mkdir -p "$(dirname "$dir")"
tmp=$(mktemp -d "$dir.tmp.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
bash "$pki" ca "$tmp" signca "Varkelo Signing Test Root"
bash "$pki" cert "$tmp" publisher "Varkelo Software" signca codesign
printf 'a test password\n' >"$tmp/password.txt"
openssl pkcs12 -export -in "$tmp/publisher.pem" -inkey "$tmp/publisher.key" -name publisher \
    -passout "file:$tmp/password.txt" -out "$tmp/publisher.p12"
rm -rf "$dir"
mv -T "$tmp" "$dir"
trap - EXIT
