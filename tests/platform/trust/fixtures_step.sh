#!/usr/bin/env bash
# fixtures_step.sh DIR PKI MKPE TSA
# The trust fixtures for the Windows test programs, which cannot run the Linux scripts: made by
# make_fixtures.sh in a fresh folder, with a FIFO beside them, then moved into place at DIR.
set -euo pipefail
dir=$1
mkdir -p "$(dirname "$dir")"
new=$(mktemp -d "$dir.new.XXXXXX")
trap 'rm -rf "$new"' EXIT
bash "$(dirname "$0")/make_fixtures.sh" "$new" "$2" "$3" "$4"
mkfifo "$new/fifo"
rm -rf "$dir"
mv "$new" "$dir"
trap - EXIT
