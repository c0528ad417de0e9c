#!/usr/bin/env bash
# clang-format and clang-tidy over src/ and tests/, with the repo's own
# settings. Needs the default build's compile_commands.json (scripts/test.sh
# makes it first).
#
# It is kept clean on the clang-tidy of each Debian release the project
# builds on (14 in Debian 12, 19 in Debian 13, and unstable's). What a newer
# version finds that is a fault is mended in the code; a check that is only a
# matter of taste for this code is turned off by name in .clang-tidy, with
# the reason beside it.
set -eu
cd "$(dirname "$0")/.."
sources=$(git ls-files 'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h')
clang-format --dry-run -Werror $sources
# The Windows twin needs <windows.h>, which clang-tidy cannot see here; the
# fuzz target is built by its own preset.
tidy=$(git ls-files 'src/*.cc' 'tests/*.cc' | grep -v -e '-win32\.cc$' -e '_fuzz\.cc$')
# A suite that this machine does not build (the Wine suite, without Wine)
# has no compile command to check it with.
built=$(for file in $tidy; do grep -q "\"file\": \"$PWD/$file\"" build/default/compile_commands.json && echo "$file"; done)
[ "$built" = "$tidy" ] || echo "lint: not built here, so not checked by clang-tidy:" $(comm -23 <(echo "$tidy") <(echo "$built"))
tidy=$built
# Two files at a time, one a core: one after another, lint was the last
# check of the test command to end. Each file's findings come out whole.
if ! report=$(printf '%s\n' $tidy | xargs -P 2 -I {} sh -c 'out=$(clang-tidy -p build/default --quiet "$1" 2>&1) || { printf "%s\n" "$out"; exit 1; }' sh {}); then
  echo "$report" | grep -v -e '^[0-9]* warnings\? generated' -e '^Suppressed' >&2
  exit 1
fi
echo "lint: clang-format and clang-tidy clean on $(echo $sources | wc -w) files"
