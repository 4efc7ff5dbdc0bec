#!/usr/bin/env bash
# run.sh [SECONDS]: fuzzes the reading of response heads for SECONDS (default 600); see
# ../run_fuzzer.sh.
exec "$(dirname "$0")/../run_fuzzer.sh" http_head 16384 "$@"
