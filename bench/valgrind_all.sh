#!/usr/bin/env bash
# valgrind_all.sh [BUILD_DIR]: one end-to-end run of each of the seventeen programs under
# valgrind memcheck, on the emulated card, and a clean/unclean line for each.
#
# A run is clean when the program ends with status 0 and memcheck reports no error and no leak
# (--error-exitcode=1 --leak-check=full). The card's utilities, which the programs start through
# the shell, are not traced. Use a build without sanitizers (the release or debug preset).
# Exits 1 when any run is unclean.
set -uo pipefail

build=${1:-build}
bin=$(cd "$build/bin" 2>/dev/null && pwd) || { echo "valgrind_all: no $build/bin" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind_all: valgrind is not installed" >&2; exit 2; }
root=$(mktemp -d "${TMPDIR:-/tmp}/valgrind_all.XXXXXX")
trap 'rm -rf "$root"' EXIT

card=$'seed = 3\nbursts = 6:3 5\nsleep_scale = 0\n'
dir=$root/work
"$bin/daq_workdir" "$dir" >/dev/null || exit 2
printf '%s' "$card" >"$dir/emulator.conf"

unclean=0
# check PROGRAM ARGS...: runs the program in the working directory under memcheck.
check() {
  local program=$1 log=$root/$1.log
  shift
  (cd "$dir" && valgrind --error-exitcode=1 --leak-check=full --log-file="$log" \
     "$bin/$program" "$@" >"$root/$program.out" 2>"$root/$program.err")
  local status=$?
  local summary
  summary=$(grep -o 'ERROR SUMMARY: [0-9]* errors' "$log" | tail -1)
  if ((status == 0)) && [[ $summary == "ERROR SUMMARY: 0 errors" ]] && ! grep -q 'definitely lost: [1-9]' "$log"; then
    printf '%-26s clean   (%s)\n' "$program" "$summary"
  else
    unclean=1
    printf '%-26s UNCLEAN (status %d, %s)\n' "$program" "$status" "${summary:-no summary}"
    sed -n '/== [A-Z].*\(Invalid\|uninitialised\|lost in\|Mismatched\)/,+6p' "$log" | head -40
    head -c 400 "$root/$program.err"
  fi
}

for program in grab_plain_tagged_text grab_plain_tagged_sparse grab_plain_tagged_dense \
               grab_plain_strict_text grab_plain_strict_sparse grab_plain_strict_dense \
               grab_delta_tagged_text grab_delta_tagged_sparse grab_delta_tagged_dense \
               grab_delta_strict_text grab_delta_strict_sparse grab_delta_strict_dense; do
  check "$program" r 3
done
check burst_window_text r 1
check burst_fixed_sparse r 1
# The noise chain: the scan's files feed the maps, the maps feed the mask.
check noise_scan 2
check noise_map
check noise_mask 1.0
exit $unclean
