#!/usr/bin/env bash
# run.sh PREFIX PROGRAM [ARG...]: runs a Windows program under Wine in PREFIX (made on first
# use), with a server already running, and exits with the program's exit code.
set -euo pipefail
. "$(dirname "$0")/wine.sh"
prefix=$1
shift
wine_prefix_ensure "$prefix"
wine_server_ensure
exec "$wine64" "$@"
