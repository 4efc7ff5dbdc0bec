#!/usr/bin/env bash
# sign.sh EXE STRIP VERIFY_CA CERT KEY PKCS12 PASSWORD_FILE TIMESTAMP_URL VERIFIER PUBLISHER
# sign.sh --check EXE VERIFIER PUBLISHER VERIFY_CA
# The Windows build's signing step: strips EXE (a signature covers the file as it ships, and a
# later strip would drop it), signs it with osslsigncode by CERT and KEY or by PKCS12, stamps it
# by TIMESTAMP_URL when one is given, checks the result with osslsigncode verify and then with
# VERIFIER (the updater's own check, built for this machine) for PUBLISHER, both against
# VERIFY_CA, and only then puts it in EXE's place. Empty arguments are settings not given. A
# password protecting the key comes from PASSWORD_FILE, or else from the environment variable
# VARKELO_SIGN_PASSWORD, and reaches osslsigncode through a pipe, never its command line. On any
# failure EXE is removed, so no unsigned program is left where a signed one is expected.
# --check: the updater's own check alone, on a signed EXE as every build leaves it; a file that
# fails it (changed since it was signed) is removed, so that the next build makes and signs it anew.
set -euo pipefail
if [ "${1-}" = --check ]; then
    [ $# = 5 ] || { echo "usage: sign.sh --check EXE VERIFIER PUBLISHER VERIFY_CA" >&2; exit 2; }
    exe=$2 verifier=$3 publisher=$4 verify_ca=$5
    anchors=()
    [ -z "$verify_ca" ] || anchors=("$verify_ca")
    if ! out=$("$verifier" "$exe" "$publisher" "${anchors[@]}" 2>&1); then
        rm -f "$exe"
        echo "sign.sh: the signed program fails the updater's own check, removed for the next build to sign anew: $out" >&2
        exit 1
    fi
    exit 0
fi
[ $# = 10 ] || {
    echo "usage: sign.sh EXE STRIP VERIFY_CA CERT KEY PKCS12 PASSWORD_FILE TIMESTAMP_URL VERIFIER PUBLISHER" >&2
    exit 2
}
exe=$1 strip=$2 verify_ca=$3 cert=$4 key=$5 pkcs12=$6 password_file=$7 timestamp_url=$8 verifier=$9 publisher=${10}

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
# The updater's own check is stricter than osslsigncode's in places (the certificate table's
# layout, for one): the file must pass what the product will ask of it.
anchors=()
[ -z "$verify_ca" ] || anchors=("$verify_ca")
"$verifier" "$exe.signed" "$publisher" "${anchors[@]}" >"$log" 2>&1 ||
    fail "the signed program fails the updater's own check: $(cat "$log")"
mv -f "$exe.signed" "$exe"
rm -f "$exe.unsigned"
echo "signed and verified: $exe"
