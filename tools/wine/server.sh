#!/usr/bin/env bash
# server.sh prefix|start|stop PREFIX [DESKTOP_HOLDER]: makes the prefix (build time), or starts
# and stops the server of the CTest fixture around every Windows test, and with a holder program
# the session's desktop.
set -euo pipefail
. "$(dirname "$0")/wine.sh"
case $1 in
  prefix)
    wine_prefix_ensure "$2"
    ;;
  start)
    wine_prefix_ensure "$2"
    wine_fixture_start "$2" "${3:-}"
    ;;
  stop)
    wine_fixture_stop "$2"
    ;;
  *)
    echo "usage: $0 prefix|start|stop PREFIX" >&2
    exit 2
    ;;
esac
