#!/bin/sh
# Makes the man page of one program with help2man, from the program's --help and --version.
#
# usage: man/page.sh HELP2MAN PROGRAM SOURCE PAGE
#   SOURCE goes into the page's footer ("pixdaq 0.1.0"); PAGE is written when complete. The NAME
#   line is the first sentence (or clause) of the program's description; further synopsis lines
#   begin with "  or:" (help2man's convention).
set -eu

[ $# -eq 4 ] || { echo "usage: man/page.sh HELP2MAN PROGRAM SOURCE PAGE" >&2; exit 2; }
help2man=$1 program=$2 source=$3 page=$4

# The description's first paragraph (before or after the usage line), cut at the end of its
# first sentence or at its first colon, begun in lower case unless it begins with an acronym.
summary=$("$program" --help | awk '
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

# help2man runs its program through the shell unquoted: it is run from its own directory, by a
# name without blanks.
cd "$(dirname "$program")"
"$help2man" --no-info --section=1 --source="$source" --name="$summary" --output="$page.tmp" \
  "./$(basename "$program")"
mv "$page.tmp" "$page"
