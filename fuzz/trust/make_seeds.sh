#!/usr/bin/env bash
# make_seeds.sh BUILD_DIR: remakes the seeds of the corpus (small signed files of every kind the check
# meets) and puts the root they chain to first in anchors.pem. BUILD_DIR holds varkelo-mkpe and
# varkelo-tsa.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fix="$work/fixtures"
mkdir -p "$fix"
# The fixture set of the tests, but small files: a corpus of a few dozen KiB.
sed -e 's/ 200000$/ 2048/' -e 's/ 60000 pe32$/ 2048 pe32/' -e '/big/d' \
    "$root/tests/platform/trust/make_fixtures.sh" >"$work/make.sh"
bash "$work/make.sh" "$fix" "$root/tools/pki.sh" "$build/tools/mkpe/varkelo-mkpe" "$build/tools/tsa/varkelo-tsa"
mkdir -p "$here/corpus"
rm -f "$here"/corpus/seed-*  # inputs merged from fuzz runs stay
for f in signed signed32 overlay timestamped sha1 other nocodesign expired-ts expired-badimprint foreign ca-signer; do
    cp "$fix/$f.exe" "$here/corpus/seed-$f"
done
# Inputs merged from fuzz runs chain to the roots of the seeds they grew from, so those roots stay.
cat "$fix/root.pem" >"$work/anchors.pem"
if [ -f "$here/anchors.pem" ]; then cat "$here/anchors.pem" >>"$work/anchors.pem"; fi
cp "$work/anchors.pem" "$here/anchors.pem"
du -sh "$here/corpus"
