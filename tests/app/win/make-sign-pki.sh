#!/usr/bin/env bash
# make-sign-pki.sh DIR PKI: the authority that signs the test updaters, a publisher certificate
# under it, and the same certificate and key as a PKCS#12 file locked by the password in
# DIR/password.txt.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../support/fixture-pki.sh"
fixtures_begin "$1" "$2" signca "Varkelo Signing Test Root"
printf 'a test password\n' >"$tmp/password.txt"
openssl pkcs12 -export -in "$tmp/publisher.pem" -inkey "$tmp/publisher.key" -name publisher \
    -passout "file:$tmp/password.txt" -out "$tmp/publisher.p12"
fixtures_end
