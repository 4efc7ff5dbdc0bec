#!/usr/bin/env bash
# make-fixtures.sh DIR MKPE PKI: a test CA, the publisher's and another publisher's code-signing
# certificates, and the installers the end-to-end tests serve (some with version resources).
set -euo pipefail
dir=$1 mkpe=$2 pki=$3
source "$(dirname "${BASH_SOURCE[0]}")/../support/fixture-pki.sh"
fixtures_begin "$dir" "$pki"
"$mkpe" "$tmp/unsigned.exe" 200000
"$mkpe" "$tmp/big-unsigned.exe" 2500000
fixtures_sign
bash "$pki" sign "$tmp" publisher "$tmp/big-unsigned.exe" "$tmp/big.exe"
# For the build whose product is at version 1.2.3.5.
for v in 1.2.3.4 1.2.3.5 1.2.3.6; do
    "$mkpe" "$tmp/unsigned-v$v.exe" 200000 version=$v
    bash "$pki" sign "$tmp" publisher "$tmp/unsigned-v$v.exe" "$tmp/v$v.exe"
done
"$mkpe" "$tmp/unsigned-badversion.exe" 200000 badversion=signature
bash "$pki" sign "$tmp" publisher "$tmp/unsigned-badversion.exe" "$tmp/badversion.exe"
bash "$(dirname "$0")/make-tls-fixtures.sh" "$tmp"
fixtures_end
