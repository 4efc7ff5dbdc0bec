#!/usr/bin/env bash
# dpi-prefix.sh PREFIX DPI: a Wine prefix like the tests' own (tools/wine/wine.sh) whose system
# DPI is DPI, as a display set to DPI/96 of its size gives Windows. Wine reads it at each
# program's start from HKCU\Control Panel\Desktop\LogPixels.
set -euo pipefail
. "$(dirname "$0")/../../../tools/wine/wine.sh"
prefix=$1 dpi=$2
wine_prefix_ensure "$prefix"
[ -f "$prefix/.varkelo-dpi-$dpi" ] && exit 0
{
  wine_start reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f
  "$wineserver" -w
} </dev/null >/dev/null 2>&1
touch "$prefix/.varkelo-dpi-$dpi"
