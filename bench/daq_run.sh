#!/usr/bin/env bash
# What daq_run costs a recorder: a dense run of COUNT frames (default 1000), alone and through
# daq_run, in alternating rounds.
#
# usage: bench/daq_run.sh [BUILD_DIR]      (default: build, relative to the source tree)
#
# Lays out a working directory on the emulated card (one burst of 50 frames a dump, keep_dump = 1,
# so that every acquisition re-reads the same dump; see bench/card.sh), then in ROUNDS rounds
# (default 21) runs "grab_plain_tagged_dense r COUNT" alone and "daq_run grab_plain_tagged_dense
# r COUNT" one after the other, the order turning round each round, the output file removed
# before each run, standard output and error into files as a lab's script would keep them. The
# catalogue runs.sqlite grows by one run a round, as it does at the bench. Prints the medians,
# the median of the ratios of the pairs (each pair ran under the same load) and whether it is
# within TARGET (default 1.02). A busy machine widens the spread: measure on an idle one.
# Environment: ROUNDS, COUNT, TARGET, BENCH_DIR (parent of the working directory, default TMPDIR
# or /tmp), KEEP=1 keeps the working directory.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
[[ $build = /* ]] || build=$root/$build
bin=$build/bin
rounds=${ROUNDS:-21}
count=${COUNT:-1000}
target=${TARGET:-1.02}

die() { echo "daq_run.sh: $*" >&2; exit 1; }
((BASH_VERSINFO[0] >= 5)) || die "needs bash 5 (EPOCHREALTIME)"
[[ -x $bin/daq_run && -x $bin/grab_plain_tagged_dense ]] || die "no daq_run in $bin: build it first"

# shellcheck source=bench/card.sh
source "$root/bench/card.sh"
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/daq-run-bench-XXXXXX")
[[ ${KEEP:-0} = 1 ]] || trap 'rm -rf "$work"' EXIT
bench_card "$bin" "$work/card" 50
make_dump padded
output=r_raw_d_$count.bin

# timed VAR CMD...: runs CMD (output into files) and appends its wall time in µs to VAR.
timed() {
  local -n into=$1
  shift
  rm -f "$output"
  local t0 t1
  t0=${EPOCHREALTIME/[.,]/}
  "$@" >run.out 2>run.err || die "$* failed: $(cat run.err)"
  t1=${EPOCHREALTIME/[.,]/}
  into+=($((t1 - t0)))
  [[ $(stat -c %s "$output") -eq $((count * 168960)) ]] || die "$* wrote $(stat -c %s "$output") bytes"
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

alone=() through=() ratios=()
for ((i = 0; i < rounds; i++)); do
  if ((i % 2 == 0)); then
    timed alone "$bin/grab_plain_tagged_dense" r "$count"
    timed through "$bin/daq_run" grab_plain_tagged_dense r "$count"
  else
    timed through "$bin/daq_run" grab_plain_tagged_dense r "$count"
    timed alone "$bin/grab_plain_tagged_dense" r "$count"
  fi
  ratios+=("$(awk -v a="${through[-1]}" -v b="${alone[-1]}" 'BEGIN {printf "%.4f", a / b}')")
done

ma=$(median "${alone[@]}") mt=$(median "${through[@]}") mr=$(median "${ratios[@]}")
verdict=$(awk -v r="$mr" -v t="$target" 'BEGIN {print (r <= t ? "within" : "MISSED")}')
printf 'grab_plain_tagged_dense r %s (%d rounds, %s)\n' "$count" "$rounds" "$card_source"
printf '  alone           median %8.1f ms\n' "$(awk -v v="$ma" 'BEGIN {print v / 1000}')"
printf '  through daq_run median %8.1f ms\n' "$(awk -v v="$mt" 'BEGIN {print v / 1000}')"
printf '  ratio of pairs  median %8.4f  (%s %s)\n' "$mr" "$verdict" "$target"
"$bin/daq_run" --list | tail -n 1 | sed 's/^/  last run recorded: /'
