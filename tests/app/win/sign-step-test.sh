#!/usr/bin/env bash
# sign-step-test.sh OUT PKI TSA SIGN STRIP PKI_SCRIPT UNSIGNED SIGNED_PEM SIGNED_P12 VERIFIER
# The build's signing step (SIGN, app/win/sign.sh) on a copy of the unsigned updater UNSIGNED:
# with a key whose password comes from the environment and a timestamp from a loopback
# authority (the responder TSA); refused settings must fail and leave no file; the check every
# build makes again refuses and removes a changed file and a padded one. Then osslsigncode's
# verdict on that file and on the updaters the build signed. The signed files land
# in OUT (timestamped.exe, pem.exe, p12.exe) for the Windows test that checks them again.
set -euo pipefail
out=$1 pki=$2 tsa=$3 sign=$4 strip=$5 pki_script=$6 unsigned=$7 signed_pem=$8 signed_p12=$9 verifier=${10}
# The step with the updater's own check (VERIFIER) for the test publisher after the settings.
sign_step() { bash "$sign" "$@" "$verifier" "Varkelo Software"; }
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
mkdir -p "$(dirname "$out")"
tmp=$(mktemp -d "$out.tmp.XXXXXX")
pid=
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
cp "$pki"/signca.* "$pki"/publisher.* "$pki/password.txt" "$tmp/"
cp -r "$pki/.ca" "$tmp/.ca"
bash "$pki_script" cert "$tmp" stamper "Varkelo Test Timestamps" signca tsa
bash "$pki_script" ca "$tmp" otherca "Someone Else's Root"
export VARKELO_SIGN_PASSWORD='from the environment'
openssl pkey -in "$tmp/publisher.key" -aes256 -passout env:VARKELO_SIGN_PASSWORD -out "$tmp/locked.key"

exec {portfd}< <(exec "$tsa" "$tmp/stamper.pem" "$tmp/stamper.key")
pid=$!
read -r -t 10 port <&"$portfd" || fail "the timestamp responder did not start"
exe=$tmp/timestamped.exe
cp "$unsigned" "$exe"
sign_step "$exe" "$strip" "$tmp/signca.pem" "$tmp/publisher.chain.pem" "$tmp/locked.key" "" "" \
    "http://127.0.0.1:$port" || fail "signing with a locked key and a timestamp"
wait "$pid" || true
pid=
osslsigncode verify -CAfile "$tmp/signca.pem" -TSA-CAfile "$tmp/signca.pem" -in "$exe" >"$tmp/verify.log" 2>&1 ||
    fail "osslsigncode does not verify the timestamped file: $(cat "$tmp/verify.log")"
# osslsigncode 2.9 names the timestamp's signer; 2.5 (Debian 12's) only its verdict.
grep -qE "Varkelo Test Timestamps|Timestamp Server Signature verification: ok" "$tmp/verify.log" ||
    fail "no timestamp in the signature: $(cat "$tmp/verify.log")"
[ "$(stat -c %s "$exe")" -lt "$(stat -c %s "$unsigned")" ] || fail "the signed file was not stripped first"

# Settings that cannot give a good signature: the step fails and leaves no program behind.
refused() {
    local what=$1
    shift
    cp "$unsigned" "$tmp/refused.exe"
    if sign_step "$tmp/refused.exe" "$strip" "$@" >"$tmp/refused.log" 2>&1; then
        fail "$what: signed anyway"
    fi
    [ ! -e "$tmp/refused.exe" ] || fail "$what: left the program behind"
    ls "$tmp"/refused.exe.* >/dev/null 2>&1 && fail "$what: left a temporary file"
    echo "refused as it should be: $what ($(head -n 1 "$tmp/refused.log" | cut -c1-120))"
}
refused "a wrong password" "$tmp/signca.pem" "$tmp/publisher.chain.pem" "$tmp/locked.key" "" "$tmp/password.txt" ""
refused "a certificate without its key" "$tmp/signca.pem" "$tmp/publisher.chain.pem" "" "" "" ""
refused "both a certificate and a PKCS#12 file" "$tmp/signca.pem" "$tmp/publisher.chain.pem" "$tmp/publisher.key" \
    "$tmp/publisher.p12" "$tmp/password.txt" ""
refused "a signer the verifying roots do not know" "$tmp/otherca.pem" "$tmp/publisher.chain.pem" "$tmp/publisher.key" "" "" ""
refused "a timestamp server that is not there" "$tmp/signca.pem" "$tmp/publisher.chain.pem" "$tmp/publisher.key" "" "" \
    "http://127.0.0.1:1"

# What every build asks again of a signed file: the updater's own check passes the good one and
# keeps it; a file changed since it was signed, and one whose certificate entry was padded out
# (which osslsigncode still takes), fail it and are removed for the next build to sign anew.
u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
put32() {
    printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($3 & 255)) $((($3 >> 8) & 255)) $((($3 >> 16) & 255)) \
        $((($3 >> 24) & 255)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
check() { bash "$sign" --check "$1" "$verifier" "Varkelo Software" "$tmp/signca.pem"; }
check "$exe" >"$tmp/check.log" 2>&1 || fail "the updater's own check refuses the signed file: $(cat "$tmp/check.log")"
[ -e "$exe" ] || fail "the check removed a good file"
cp "$exe" "$tmp/changed.exe"
printf 'X' | dd of="$tmp/changed.exe" bs=1 seek=1024 conv=notrunc status=none
cp "$exe" "$tmp/padded.exe"
pe=$(u32 "$exe" 60)
[ "$(od -An -tx2 -j $((pe + 24)) -N2 "$exe" | tr -d ' ')" = 020b ] || fail "not a 64-bit image"
security=$((pe + 24 + 112 + 4 * 8))
table=$(u32 "$exe" $security) size=$(u32 "$exe" $((security + 4)))
[ $((table + size)) = "$(stat -c %s "$exe")" ] || fail "the certificate table is not at the end"
head -c 64 /dev/zero >>"$tmp/padded.exe"
put32 "$tmp/padded.exe" $((security + 4)) $((size + 64))
put32 "$tmp/padded.exe" "$table" $((size + 64))
osslsigncode verify -CAfile "$tmp/signca.pem" -TSA-CAfile "$tmp/signca.pem" -in "$tmp/padded.exe" >/dev/null 2>&1 ||
    fail "osslsigncode no longer takes a padded certificate entry: the row shows nothing"
for f in changed padded; do
    if check "$tmp/$f.exe" >"$tmp/check.log" 2>&1; then fail "$f: passed the updater's own check"; fi
    [ ! -e "$tmp/$f.exe" ] || fail "$f: left in place"
    echo "refused as it should be: $f ($(head -n 1 "$tmp/check.log" | cut -c1-160))"
done

for f in "$signed_pem" "$signed_p12"; do
    osslsigncode verify -CAfile "$tmp/signca.pem" -in "$f" >"$tmp/verify.log" 2>&1 ||
        fail "osslsigncode does not verify $f: $(cat "$tmp/verify.log")"
    grep -q "Varkelo Software" "$tmp/verify.log" || fail "$f is not signed by the publisher"
done
cp "$signed_pem" "$tmp/pem.exe"
cp "$signed_p12" "$tmp/p12.exe"
rm -rf "$out"
mv -T "$tmp" "$out"
trap - EXIT
echo "signed, stamped and verified: $out"
