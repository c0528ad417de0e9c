#!/bin/sh
# One Wine prefix for every suite that runs a Windows build, made once a run
# (a CTest fixture): Wine takes tens of seconds to boot one. A scheduler with
# the suites' queues comes first: Wine's spooler reads them in as it boots.
# The suites get the variables exported here (tests/CMakeLists.txt).
#
#   wine-fixture.sh setup DIR WINE64-LOADER QUEUE...  |  cleanup DIR
set -eu
dir=${2:?usage: wine-fixture.sh setup DIR WINE64-LOADER QUEUE... | cleanup DIR}
here=$(cd "$(dirname "$0")" && pwd)
# Quiet, no offer to install Mono or Gecko, and a UTF-8 locale so that Wine
# reads the names CUPS gives it as the UTF-8 they are.
export WINEPREFIX="$dir/wine" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= LANG=C.UTF-8 LC_ALL=C.UTF-8
export CUPS_SERVER="$dir/cupsd/cups.sock"
# As in a user's session: without it, Wine 10's Wayland driver has libwayland
# complain on the standard error of whichever run first loads it.
export XDG_RUNTIME_DIR="$dir/runtime"
[ ! -d "$WINEPREFIX" ] || wineserver --kill || true  # this run's, or one a killed run left
"$here/private-cupsd.sh" stop "$dir/cupsd" KILL
rm -rf "$dir"
[ "$1" = setup ] || exit 0
loader=$3
shift 3
mkdir -p "$dir/cupsd" "$WINEPREFIX" && mkdir -m 700 "$XDG_RUNTIME_DIR"
# Both outlive this script; should the ctest that started it end without the
# cleanup, they end then.
PRIVATE_CUPSD_OWNER=$PPID "$here/private-cupsd.sh" start "$dir/cupsd" "$@" >/dev/null
setsid "$here/when-gone.sh" "$PPID" "$WINEPREFIX" wineserver --kill </dev/null >/dev/null 2>&1 &
# The 64-bit loader makes it, so that it can be made wherever 64-bit builds
# run; 32-bit ones run in it too where the machine can. The server it leaves
# must not hold ctest's pipes open.
"$loader" wineboot --init </dev/null >"$dir/wineboot.log" 2>&1 || { cat "$dir/wineboot.log" >&2; exit 1; }
# A server that stays up spares every later run its start-up: once the one
# wineboot left is gone, as a running one cannot be made to stay.
wineserver --wait
wineserver --persistent </dev/null >/dev/null 2>&1
