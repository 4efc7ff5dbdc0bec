#!/usr/bin/env bash
# run.sh [SECONDS]: fuzzes the signature check for SECONDS (default 600); see ../run_fuzzer.sh.
exec "$(dirname "$0")/../run_fuzzer.sh" trust 65536 "$@"
