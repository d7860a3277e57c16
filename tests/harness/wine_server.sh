#!/bin/sh
# Starts or stops the Wine server that the Windows tests share.  Started once
# with its services before the tests, it keeps them from each starting the
# services anew, which would hold the tests' pipes open until they end.
# The prefix is in WINEPREFIX; the server must not hold this script's output.
set -eu
wineserver=${WINESERVER:-wineserver}
case $1 in
start)
    mkdir -p "$WINEPREFIX"
    "$wineserver" -p </dev/null >/dev/null 2>&1
    "${WINE:-wine}" wineboot --init </dev/null >/dev/null 2>&1
    ;;
stop)
    "$wineserver" -k </dev/null >/dev/null 2>&1 || true
    ;;
esac
