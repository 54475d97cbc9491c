#!/usr/bin/env bash
# Shows that the recorders' heap allocations do not grow with the number of frames: valgrind's
# heap summary of three recorders, run for 10 and for 100 frames on the emulated card, on a dump
# of each spelling of the data words (SPELLINGS, default "minimal padded mixed").
#
# usage: bench/allocations.sh [BUILD_DIR]      (default: build, relative to the source tree)
#
# The dump holds one burst of 50 frames and is kept between acquisitions (keep_dump = 1), so
# 100 frames take two acquisitions (three for the CDS recorder): the counts cover acquisitions
# as well as frames. Only the recorder itself is counted; valgrind does not follow the receive
# utility that it starts. Fails when a count differs between the two runs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
[[ $build = /* ]] || build=$root/$build
bin=$build/bin

die() { echo "allocations.sh: $*" >&2; exit 1; }
command -v valgrind >/dev/null || die "valgrind is missing: apt-get install -y valgrind"
programs=(grab_plain_tagged_text grab_plain_tagged_dense grab_delta_strict_sparse)
declare -A output=([grab_plain_tagged_text]="a_raw_%s.txt 929287" [grab_plain_tagged_dense]="a_raw_d_%s.bin 168960"
                   [grab_delta_strict_sparse]="a_cds_%s.bin 33792")
for p in "${programs[@]}"; do [[ -x $bin/$p ]] || die "$bin/$p is missing: build the release preset first"; done

work=$(mktemp -d "${TMPDIR:-/tmp}/pixdaq-allocations.XXXXXX")
trap 'rm -rf "$work"' EXIT
read -r -a spellings <<<"${SPELLINGS:-minimal padded mixed}"
# shellcheck source=bench/card.sh
source "$root/bench/card.sh"
bench_card "$bin" "$work/card" 50

# heap PROGRAM COUNT: "allocs frees bytes" from valgrind's heap summary, after checking that
# the run wrote COUNT frames.
heap() {
  valgrind --log-file=valgrind.log "$bin/$1" a "$2" >/dev/null
  local format frame_bytes name
  read -r format frame_bytes <<<"${output[$1]}"
  # shellcheck disable=SC2059
  name=$(printf "$format" "$2")
  (($(stat -c %s "$name") == $2 * frame_bytes)) || die "$1 wrote $(stat -c %s "$name") bytes for $2 frames"
  rm -f "$name"
  sed -n 's/.*total heap usage: \([0-9,]*\) allocs, \([0-9,]*\) frees, \([0-9,]*\) bytes allocated.*/\1 \2 \3/p' valgrind.log |
    tr -d ,
}

failed=0
for spelling in "${spellings[@]}"; do
  make_dump "$spelling"
  echo "== words spelled $spelling"
  printf '%-26s %22s %22s\n' program "10 frames: allocs/frees" "100 frames: allocs/frees"
  for p in "${programs[@]}"; do
    read -r a10 f10 b10 <<<"$(heap "$p" 10)"
    read -r a100 f100 b100 <<<"$(heap "$p" 100)"
    mark=""
    if [[ -z $a10 || -z $a100 ]]; then
      mark=" FAILED"
      failed=1
    elif ((a10 != a100)); then
      mark=" GROWS"
      failed=1
    fi
    printf '%-26s %11s/%-10s %11s/%-10s %s bytes vs %s bytes%s\n' "$p" "$a10" "$f10" "$a100" "$f100" "$b10" "$b100" "$mark"
  done
done
((failed == 0)) || die "a run failed or the number of allocations grows with the number of frames"
echo "allocations do not grow with the number of frames"
