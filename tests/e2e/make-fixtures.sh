#!/usr/bin/env bash
# make-fixtures.sh DIR MKPE PKI: a test CA, the publisher's and another publisher's code-signing
# certificates, and the installers the end-to-end tests serve.
set -euo pipefail
dir=$1 mkpe=$2 pki=$3
rm -rf "$dir.tmp"
mkdir -p "$dir.tmp"
bash "$pki" ca "$dir.tmp" testca "Varkelo Test Root"
bash "$pki" cert "$dir.tmp" publisher "Varkelo Software" testca codesign
bash "$pki" cert "$dir.tmp" other "Someone Else" testca codesign
"$mkpe" "$dir.tmp/unsigned.exe" 200000
"$mkpe" "$dir.tmp/big-unsigned.exe" 2500000
bash "$pki" sign "$dir.tmp" publisher "$dir.tmp/unsigned.exe" "$dir.tmp/signed.exe"
bash "$pki" sign "$dir.tmp" other "$dir.tmp/unsigned.exe" "$dir.tmp/other.exe"
bash "$pki" sign "$dir.tmp" publisher "$dir.tmp/big-unsigned.exe" "$dir.tmp/big.exe"
rm -rf "$dir"
mv "$dir.tmp" "$dir"
