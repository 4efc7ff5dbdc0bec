#!/usr/bin/env bash
# make_seeds.sh MKPE: the seed corpus, each file named by its SHA-1 as libFuzzer names its own:
# small images with a sound version resource (PE32+ and PE32) and with each broken one.
set -euo pipefail
mkpe=$1
corpus="$(cd "$(dirname "$0")" && pwd)/corpus"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$mkpe" "$tmp/a" 2048 version=1.2.3.4
"$mkpe" "$tmp/b" 2048 pe32 version=65535.0.1.2
"$mkpe" "$tmp/c" 2048
for bad in signature key outside twice loop short; do
    "$mkpe" "$tmp/bad-$bad" 2048 badversion=$bad
done
mkdir -p "$corpus"
for f in "$tmp"/*; do
    cp "$f" "$corpus/$(sha1sum "$f" | cut -d' ' -f1)"
done
