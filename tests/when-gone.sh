#!/bin/sh
# Cleans up after OWNER should it end without doing so itself (killed,
# aborted): once OWNER is gone with FOLDER still there, runs COMMAND, if any,
# and removes FOLDER. FOLDER gone first means OWNER cleaned up.
#
#   when-gone.sh OWNER FOLDER [COMMAND ARG...]
owner=${1:?usage: when-gone.sh OWNER FOLDER [COMMAND ARG...]} folder=${2:?usage: when-gone.sh OWNER FOLDER [COMMAND ARG...]}
shift 2
while kill -0 "$owner" 2>/dev/null && [ -e "$folder" ]; do sleep 0.5; done
[ -e "$folder" ] || exit 0
[ $# -eq 0 ] || "$@"
rm -rf "$folder"
