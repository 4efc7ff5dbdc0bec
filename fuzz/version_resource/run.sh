#!/usr/bin/env bash
# run.sh [SECONDS]: fuzzes the reading of an installer's version resource for SECONDS (default
# 600); see ../run_fuzzer.sh.
exec "$(dirname "$0")/../run_fuzzer.sh" version_resource 16384 "$@"
