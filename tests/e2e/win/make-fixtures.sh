#!/usr/bin/env bash
# make-fixtures.sh DIR MARKER PKI [NAME=PROGRAM...]: the Windows end-to-end tests' installers, each
# a copy of the marker program MARKER (a Windows program that writes a marker file when started):
# signed by the publisher, by another publisher, unsigned, and signed then changed in one byte,
# under a test CA made the same way as the Linux tests' one; and each PROGRAM (the marker with
# version information) signed by the publisher as NAME.exe.
set -euo pipefail
dir=$1 marker=$2 pki=$3
shift 3
source "$(dirname "${BASH_SOURCE[0]}")/../../support/fixture-pki.sh"
fixtures_begin "$dir" "$pki"
cp "$marker" "$tmp/unsigned.exe"
fixtures_sign
# One letter of the DOS stub's text changed: the image hash no longer matches, and the program
# still runs, so a launch of it would still leave its marker.
at=$(grep -obaF 'DOS mode' "$tmp/signed.exe" | head -n 1 | cut -d: -f1)
[ -n "$at" ] || { echo "make-fixtures.sh: no DOS stub text in the marker" >&2; exit 1; }
cp "$tmp/signed.exe" "$tmp/tampered.exe"
printf 'd' | dd of="$tmp/tampered.exe" bs=1 seek="$at" conv=notrunc status=none
for named in "$@"; do
    cp "${named#*=}" "$tmp/${named%%=*}-unsigned.exe"
    bash "$pki" sign "$tmp" publisher "$tmp/${named%%=*}-unsigned.exe" "$tmp/${named%%=*}.exe"
done
bash "$(dirname "$0")/../make-tls-fixtures.sh" "$tmp"
# The fixtures are what they claim to be, by a second opinion.
osslsigncode verify -CAfile "$tmp/testca.pem" -in "$tmp/signed.exe" >/dev/null
! osslsigncode verify -CAfile "$tmp/testca.pem" -in "$tmp/tampered.exe" >/dev/null 2>&1
! osslsigncode verify -CAfile "$tmp/testca.pem" -in "$tmp/unsigned.exe" >/dev/null 2>&1
fixtures_end
