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
bash "$(dirname "$0")/make-tls-fixtures.sh" "$tmp"
rm -rf "$dir"
mv -T "$tmp" "$dir" 2>/dev/null || [ -d "$dir" ]
