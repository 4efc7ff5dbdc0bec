#!/usr/bin/env bash
# sign.sh EXE STRIP VERIFY_CA CERT KEY PKCS12 PASSWORD_FILE TIMESTAMP_URL
# The Windows build's signing step: strips EXE (a signature covers the file as it ships, and a
# later strip would drop it), signs it with osslsigncode by CERT and KEY or by PKCS12, stamps it
# by TIMESTAMP_URL when one is given, checks the result with osslsigncode verify against
# VERIFY_CA, and only then puts it in EXE's place. Empty arguments are settings not given. A
# password protecting the key comes from PASSWORD_FILE, or else from the environment variable
# VARKELO_SIGN_PASSWORD, and reaches osslsigncode through a pipe, never its command line. On any
# failure EXE is removed, so no unsigned program is left where a signed one is expected.
set -euo pipefail
[ $# = 8 ] || { echo "usage: sign.sh EXE STRIP VERIFY_CA CERT KEY PKCS12 PASSWORD_FILE TIMESTAMP_URL" >&2; exit 2; }
exe=$1 strip=$2 verify_ca=$3 cert=$4 key=$5 pkcs12=$6 password_file=$7 timestamp_url=$8

fail() {
    echo "sign.sh: $*" >&2
    rm -f "$exe" "$exe.unsigned" "$exe.signed"
    exit 1
}

signer=()
if [ -n "$pkcs12" ]; then
    [ -z "$cert$key" ] || fail "give a certificate and key, or a PKCS#12 file, not both"
    [ -r "$pkcs12" ] || fail "cannot read the PKCS#12 file $pkcs12"
    signer=(-pkcs12 "$pkcs12")
else
    [ -n "$cert" ] && [ -n "$key" ] || fail "a certificate needs its key, and a key its certificate"
    [ -r "$cert" ] || fail "cannot read the certificate $cert"
    [ -r "$key" ] || fail "cannot read the key $key"
    signer=(-certs "$cert" -key "$key")
fi
[ -z "$password_file" ] || [ -r "$password_file" ] || fail "cannot read the password file $password_file"
stamp=()
[ -z "$timestamp_url" ] || stamp=(-ts "$timestamp_url")

cp "$exe" "$exe.unsigned"
"$strip" "$exe.unsigned" || fail "cannot strip $exe"
rm -f "$exe.signed"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
sign() {
    osslsigncode sign "${signer[@]}" "$@" -h sha256 -n "Varkelo" "${stamp[@]}" \
        -in "$exe.unsigned" -out "$exe.signed" >"$log" 2>&1
}
if [ -n "$password_file" ]; then
    sign -readpass "$password_file" || fail "osslsigncode sign failed: $(cat "$log")"
elif [ -n "${VARKELO_SIGN_PASSWORD+set}" ]; then
    sign -readpass <(printf '%s' "$VARKELO_SIGN_PASSWORD") || fail "osslsigncode sign failed: $(cat "$log")"
else
    sign || fail "osslsigncode sign failed: $(cat "$log")"
fi
verify=(-in "$exe.signed")
[ -z "$verify_ca" ] || verify+=(-CAfile "$verify_ca" -TSA-CAfile "$verify_ca")
osslsigncode verify "${verify[@]}" >"$log" 2>&1 || fail "the signed program does not verify: $(cat "$log")"
mv -f "$exe.signed" "$exe"
rm -f "$exe.unsigned"
echo "signed and verified: $exe"
