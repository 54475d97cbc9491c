#!/usr/bin/env bash
# Checks that every C++ source of the tree is as clang-format makes it under the project's
# .clang-format, and names the files that are not; with --fix, formats them in place.
#
# usage: scripts/format.sh [--fix]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
format=${CLANG_FORMAT:-clang-format}
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc')
if [ "${1:-}" = --fix ]; then
  # Twice: clang-format 14 settles a few constructs only on its second pass.
  "$format" -i "${files[@]}"
  "$format" -i "${files[@]}"
  exit 0
fi
unformatted=()
for f in "${files[@]}"; do
  "$format" --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "scripts/format.sh: ${#unformatted[@]} of ${#files[@]} files differ from what $format makes of them:" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  echo "scripts/format.sh: run scripts/format.sh --fix (and look at the change)" >&2
  exit 1
fi
echo "scripts/format.sh: ${#files[@]} files, all formatted"
