#!/usr/bin/env bash
# make_seeds.sh MKPE [PROGRAM...]: the seed corpus, each file named by its SHA-1 as libFuzzer names
# its own: small images with a sound version resource (PE32+ and PE32) and with each broken one,
# and each PROGRAM (the committed one: the Windows tree's end-to-end marker with the resource
# compiler's version information, tests/e2e/win/fixtures/v1.2.3.4-unsigned.exe). The rest of the
# corpus is what fuzzing found, merged in with libFuzzer's -merge=1.
set -euo pipefail
mkpe=$1
shift
corpus="$(cd "$(dirname "$0")" && pwd)/corpus"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$mkpe" "$tmp/a" 2048 version=1.2.3.4
"$mkpe" "$tmp/b" 2048 pe32 version=65535.0.1.2
"$mkpe" "$tmp/c" 2048
for bad in signature key outside twice loop short; do
    "$mkpe" "$tmp/bad-$bad" 2048 badversion=$bad
done
for program in "$@"; do
    cp "$program" "$tmp/$(basename "$program")"
done
mkdir -p "$corpus"
for f in "$tmp"/*; do
    cp "$f" "$corpus/$(sha1sum "$f" | cut -d' ' -f1)"
done
