#!/usr/bin/env bash
# make-fixtures.sh DIR MKPE PKI: a test CA, the publisher's and another publisher's code-signing
# certificates, and the installers the end-to-end tests serve.
set -euo pipefail
dir=$1 mkpe=$2 pki=$3
source "$(dirname "${BASH_SOURCE[0]}")/../support/fixture-pki.sh"
fixtures_begin "$dir" "$pki"
"$mkpe" "$tmp/unsigned.exe" 200000
"$mkpe" "$tmp/big-unsigned.exe" 2500000
fixtures_sign
bash "$pki" sign "$tmp" publisher "$tmp/big-unsigned.exe" "$tmp/big.exe"
bash "$(dirname "$0")/make-tls-fixtures.sh" "$tmp"
fixtures_end
