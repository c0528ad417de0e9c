#!/bin/sh
# One Wine prefix for every suite that runs a Windows build, made once a test
# run as a CTest fixture: Wine boots a prefix in tens of seconds. A scheduler
# of the tests' own comes first, with the queues the suites list: Wine's
# spooler reads the CUPS printers into the prefix as it makes it.
#
#   wine-fixture.sh setup DIR WINE64-LOADER QUEUE...
#   wine-fixture.sh cleanup DIR
#
# The suites get the same variables as below (tests/CMakeLists.txt).
set -eu
command=${1:?usage: wine-fixture.sh setup|cleanup DIR ...}
dir=${2:?usage: wine-fixture.sh setup|cleanup DIR ...}
shift 2
here=$(cd "$(dirname "$0")" && pwd)
# Quiet, no offer to install Mono or Gecko, and a UTF-8 locale so that Wine
# reads the names CUPS gives it as the UTF-8 they are.
export WINEPREFIX="$dir/wine" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= LANG=C.UTF-8 LC_ALL=C.UTF-8
export CUPS_SERVER="$dir/cupsd/cups.sock"

case $command in
  setup)
    "$0" cleanup "$dir"  # what a run killed midway left
    loader=${1:?usage: wine-fixture.sh setup DIR WINE64-LOADER QUEUE...}
    shift
    mkdir -p "$dir/cupsd" "$WINEPREFIX"
    # Both outlive this script: should the ctest run that started it end
    # without the cleanup, they end then.
    PRIVATE_CUPSD_OWNER=$PPID "$here/private-cupsd.sh" start "$dir/cupsd" "$@" >/dev/null
    setsid "$here/when-gone.sh" "$PPID" "$WINEPREFIX" wineserver --kill </dev/null >/dev/null 2>&1 &
    # The 64-bit loader makes it, so that it can be made wherever 64-bit
    # builds run; 32-bit ones run in it too where the machine can. The
    # server it leaves must not hold ctest's pipes open.
    "$loader" wineboot --init </dev/null >"$dir/wineboot.log" 2>&1 || { cat "$dir/wineboot.log" >&2; exit 1; }
    # A server that stays up spares every later run its start-up: once the
    # one wineboot left is gone, as one already running cannot be made so.
    wineserver --wait
    wineserver --persistent </dev/null >/dev/null 2>&1
    ;;
  cleanup)
    [ ! -d "$WINEPREFIX" ] || wineserver --kill || true
    "$here/private-cupsd.sh" stop "$dir/cupsd" KILL
    rm -rf "$dir"
    ;;
  *) echo "usage: wine-fixture.sh setup|cleanup DIR ..." >&2; exit 2 ;;
esac
