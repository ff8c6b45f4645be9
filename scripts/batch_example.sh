#!/bin/sh
# Converts every PNG under a folder into a JPEG at the same place under a
# second folder, as many jobs at a time as there are processors, and prints
# one line per PNG: the program's exit status, a blank, the file's name.
#
#   sh scripts/batch_example.sh photos jpegs > statuses.txt
#
# qorimgman must be on PATH. Each job has its own destination, so jobs never
# wait for or disturb one another; the line a job prints is written at once,
# so lines of jobs that end together do not mix.
set -eu
[ $# -eq 2 ] || { echo "usage: $0 SOURCE_FOLDER DESTINATION_FOLDER" >&2; exit 2; }
src=${1%/} dst=${2%/}

find "$src" -type f -name '*.png' -print0 |
  xargs -0 -r -n 1 -P "$(nproc)" sh -c '
    jpg=$2/${3#"$1"/}; jpg=${jpg%.png}.jpg
    mkdir -p "${jpg%/*}"
    qorimgman PNG_TO_JPG O="$3" D="$jpg" >&2
    echo "$? $3"
  ' sh "$src" "$dst"
