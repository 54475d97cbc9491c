#!/bin/sh
# Makes the man page of one program with help2man, from the program's --help and --version.
#
# usage: man/page.sh HELP2MAN PROGRAM SOURCE PAGE
#   SOURCE goes into the page's footer ("pixdaq 0.1.0"); PAGE is written when complete.
#
# help2man takes the synopsis from a line that begins with "Usage:", and the recorders and noise
# programs print "usage:". So help2man is given this script as the program: called with
# PIXDAQ_MAN_PROGRAM set, it runs that program and hands its answer on with the first line's
# "usage:" spelt "Usage:" and "Exit status:" in a paragraph of its own. The NAME line is the
# first sentence (or clause) of the program's description; further synopsis lines begin with
# "  or:" (help2man's convention).
set -eu

if [ -n "${PIXDAQ_MAN_PROGRAM:-}" ]; then
  answer=$("$PIXDAQ_MAN_PROGRAM" "$@")
  printf '%s\n' "$answer" | sed -e '1s/^usage:/Usage:/' -e 's/^Exit status:/\n&/'
  exit 0
fi

[ $# -eq 4 ] || { echo "usage: man/page.sh HELP2MAN PROGRAM SOURCE PAGE" >&2; exit 2; }
help2man=$1 program=$2 source=$3 page=$4
here=$(cd "$(dirname "$0")" && pwd)
export PIXDAQ_MAN_PROGRAM="$program"

# The description's first paragraph (before or after the usage line), cut at the end of its
# first sentence or at its first colon, begun in lower case unless it begins with an acronym.
summary=$("$here/page.sh" --help | awk '
  /^Usage:/ { if (text != "") exit; next }
  /^ *or: / { next }
  /^$/ { if (text != "") exit; next }
  { text = text (text == "" ? "" : " ") $0 }
  END {
    if (match(text, /[.:]( |$)/)) text = substr(text, 1, RSTART - 1)
    if (substr(text, 2, 1) ~ /[a-z]/) text = tolower(substr(text, 1, 1)) substr(text, 2)
    print text
  }')
[ -n "$summary" ] || { echo "man/page.sh: $program --help gives no description" >&2; exit 1; }

# help2man runs its program through the shell unquoted: it is given a path without blanks.
cd "$here"
"$help2man" --no-info --section=1 --source="$source" --name="$summary" --output="$page.tmp" ./page.sh
mv "$page.tmp" "$page"
