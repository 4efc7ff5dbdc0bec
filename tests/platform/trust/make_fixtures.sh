#!/usr/bin/env bash
# make_fixtures.sh DIR PKI MKPE TSA
# Makes, fresh in DIR, the PKI and the signed files the trust tests check. RSA where it matters
# for coverage, P-256 elsewhere, as EC keys take no time to make.
set -euo pipefail
dir=$1 pki=$2 mkpe=$3
export VARKELO_TSA=$4
past=$(($(date +%s) - 20 * 86400))
rsa() { VARKELO_PKI_KEY=rsa bash "$pki" "$@"; }
ec() { VARKELO_PKI_KEY=ec bash "$pki" "$@"; }
sign() { bash "$pki" sign "$dir" "$1" "$dir/$2" "$dir/$3" "${@:4}"; }

rsa ca "$dir" root "Varkelo Test Root"
ec ca "$dir" foreign "Elsewhere Root"
ec cert "$dir" inter "Varkelo Test Code Signing CA" root intermediate -400 365
rsa cert "$dir" pub "test publisher" inter codesign
ec cert "$dir" other "other publisher" root codesign
ec cert "$dir" nocs "test publisher" root nocodesign
ec cert "$dir" noku "test publisher" root nokeyusage
ec cert "$dir" nodigsig "test publisher" root nodigsig
ec cert "$dir" expired "test publisher" root codesign -30 -10
ec cert "$dir" notyet "test publisher" root codesign 10 400
ec cert "$dir" cacs "test publisher" root cacodesign
ec cert "$dir" stranger "test publisher" foreign codesign
ec cert "$dir" tsa "Varkelo Test TSA" root tsa -400 365
ec cert "$dir" ftsa "Elsewhere TSA" foreign tsa -400 365
ec cert "$dir" youngtsa "Young TSA" root tsa -1 365
cat "$dir/root.pem" >"$dir/anchors.pem"

"$mkpe" "$dir/unsigned.exe" 200000
"$mkpe" "$dir/unsigned32.exe" 60000 pe32
cp "$dir/unsigned.exe" "$dir/overlay-unsigned.exe"
printf 'overlay' >>"$dir/overlay-unsigned.exe"  # not a multiple of 8: the signer pads
printf '<html><body><h1>404 Not Found</h1></body></html>\n' >"$dir/error-page.exe"
: >"$dir/empty.exe"

sign pub unsigned.exe signed.exe
sign pub unsigned32.exe signed32.exe --ts tsa
sign pub overlay-unsigned.exe overlay.exe
sign pub unsigned.exe timestamped.exe --ts tsa
sign pub unsigned.exe sha384.exe -h sha384
sign pub unsigned.exe sha512.exe -h sha512 --ts tsa
sign pub unsigned.exe sha1.exe -h sha1
sign other unsigned.exe other.exe
sign nocs unsigned.exe nocodesign.exe
sign noku unsigned.exe nokeyusage.exe
sign nodigsig unsigned.exe nodigsig.exe
sign expired unsigned.exe expired.exe -time "$past"
sign expired unsigned.exe expired-ts.exe -time "$past" --ts tsa --ts-time "$past"
sign expired unsigned.exe expired-badimprint.exe -time "$past" --ts tsa --ts-time "$past" --bad-imprint
sign expired unsigned.exe expired-foreigntsa.exe -time "$past" --ts ftsa --ts-time "$past"
sign expired unsigned.exe expired-youngtsa.exe -time "$past" --ts youngtsa --ts-time "$past"
sign pub unsigned.exe future-ts.exe --ts tsa --ts-time "$(($(date +%s) + 5 * 86400))"
sign notyet unsigned.exe notyet.exe
sign cacs unsigned.exe ca-signer.exe
sign stranger unsigned.exe foreign.exe
sign pub unsigned.exe page-hashes.exe -ph
sign other signed.exe nested.exe -nest      # a second signature inside the first
sign pub sha1.exe sha1-nested.exe -nest     # SHA-1 outside, SHA-256 nested inside
"$mkpe" "$dir/big-unsigned.exe" 9000000  # larger than the reader's ring of buffers
sign pub big-unsigned.exe big.exe

# Small signed files for the forgery tests to start from.
"$mkpe" "$dir/small.exe" 2048
"$mkpe" "$dir/small32.exe" 2048 pe32
sign pub small.exe small-signed.exe
sign pub small32.exe small-signed32.exe
sign expired small.exe small-expired.exe -time "$past"
sign expired small.exe small-expired-ts.exe -time "$past" --ts tsa --ts-time "$past"

# Installers with version resources, for a product at version 1.2.3.5.
for v in 1.2.3.4 1.2.3.5 1.2.3.6 1.3.0.0 2.0.0.0; do
    "$mkpe" "$dir/unsigned-v$v.exe" 60000 version=$v
    sign pub "unsigned-v$v.exe" "v$v.exe"
done
"$mkpe" "$dir/unsigned32-v1.2.4.0.exe" 60000 pe32 version=1.2.4.0
sign pub unsigned32-v1.2.4.0.exe v32-1.2.4.0.exe
sign other unsigned-v2.0.0.0.exe other-v2.0.0.0.exe
for bad in signature key outside twice loop short; do
    "$mkpe" "$dir/unsigned-badversion-$bad.exe" 60000 badversion=$bad
    sign pub "unsigned-badversion-$bad.exe" "badversion-$bad.exe"
done
