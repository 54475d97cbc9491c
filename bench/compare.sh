#!/usr/bin/env bash
# Whole-program comparison of three recorders with their literal variants on a 50-frame dump,
# once for each spelling of the data words, naming the path (instruction set: AVX-512, AVX2,
# SSE4 or plain) that the build takes on this CPU; the targets depend on it. Builds that leave
# out the wider paths (-DPIXDAQ_NO_AVX512=ON, -DPIXDAQ_NO_AVX2=ON, -DPIXDAQ_SCALAR_ONLY=ON)
# measure those of older CPUs on this one.
#
# usage: bench/compare.sh [BUILD_DIR]      (default: build, relative to the source tree)
#
# Lays out a working directory on the emulated card (emulator.conf: one burst of 50 frames,
# keep_dump = 1, so that every acquisition re-reads the same dump), or, when the build has no
# emulator, writes a generated dump and a receive utility that does nothing. Then, for each
# spelling (word_spelling = minimal, padded, mixed: "0x%x", "0x%08x", or each line its own
# width and case), it writes the dump and in rounds runs each recorder, its literal variant and
# the I/O floor one after another (the order turns round each round), and prints one table
# per spelling: the medians, the speed-up over the literal, the ratio to the floor and each
# program's peak memory. The floor is what every recorder must do at least: one run of the
# receive utility through the shell, reading the dump with cat into /dev/null, and writing as
# many bytes as the recorder writes, with dd in 1 MiB blocks, into the same directory. Output
# files are removed before every timed run, so that no run pays for truncating the file of
# the run before.
#
# Fails when a recorder and its literal variant write different files, or fewer frames than
# asked for. A figure that misses its target is marked MISSED but does not fail the script.
# Environment: ROUNDS (default 11), SPELLINGS (default "minimal padded mixed"; upper is the
# fourth), BENCH_DIR (parent of the working directory, default TMPDIR or /tmp), KEEP=1 keeps
# the working directory.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
[[ $build = /* ]] || build=$root/$build
bin=$build/bin
rounds=${ROUNDS:-11}
read -r -a spellings <<<"${SPELLINGS:-minimal padded mixed}"
frames=50

die() { echo "compare.sh: $*" >&2; exit 1; }

#               program                    count  output (label r: ours, l: literal)  frame bytes  kind
recorders=(
  "grab_plain_tagged_text   50 raw_50.txt   929287 text"
  "grab_plain_tagged_dense  50 raw_d_50.bin 168960 dense"
  "grab_delta_strict_sparse 49 cds_49.bin   33792  sparse"
)

for r in "${recorders[@]}"; do
  read -r name _ <<<"$r"
  [[ -x $bin/$name ]] || die "$bin/$name is missing: build the release preset first"
  [[ -x $bin/bench/literal_$name ]] || die "$bin/bench/literal_$name is missing (PIXDAQ_BENCH=ON)"
done
[[ -x $bin/bench/bench_path ]] || die "$bin/bench/bench_path is missing (PIXDAQ_BENCH=ON)"
[[ -x /usr/bin/time ]] || die "GNU time is missing: apt-get install -y time"

# The path (instruction set) that this build's stream library takes on this CPU, and its
# targets: the speed-up over the literal, the ratio to the floor of text and dense, of sparse
# ("-": none, the figures are only shown).
path=$("$bin/bench/bench_path")
case $path in
  AVX-512 | AVX2) targets=(30 1.15 1.25) ;;
  SSE4) targets=(- 1.4 1.6) ;;
  *) targets=(- - -) ;;
esac
((BASH_VERSINFO[0] >= 5)) || die "needs bash 5 (EPOCHREALTIME)"

parent=${BENCH_DIR:-${TMPDIR:-/tmp}}
work=$(mktemp -d "$parent/pixdaq-compare.XXXXXX")
cleanup() {
  if [[ ${KEEP:-0} = 1 ]]; then echo "working directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

for spelling in "${spellings[@]}"; do
  case $spelling in
    minimal | padded | upper | mixed) ;;
    *) die "unknown spelling '$spelling' (minimal, padded, upper, mixed)" ;;
  esac
done

# shellcheck source=bench/card.sh
source "$root/bench/card.sh"
bench_card "$bin" "$work/card" "$frames"
source=$card_source

# timed VAR CMD...: runs CMD with its output thrown away and appends its wall time (µs) to VAR.
timed() {
  local -n into=$1
  shift
  local t0 t1
  t0=${EPOCHREALTIME/[.,]/}
  "$@" >/dev/null 2>&1
  t1=${EPOCHREALTIME/[.,]/}
  into+=($((10#$t1 - 10#$t0)))
}

floor() {  # floor BYTES: run the receive utility, read the dump, write BYTES
  sh -c './rorc_receive -k kvz.dro'
  cat kvz.dro >/dev/null
  dd if=/dev/zero of=floor.out bs=1M count="$1" iflag=count_bytes status=none
}

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
ms() { awk -v us="$1" 'BEGIN {printf "%.1f", us / 1000}'; }

peak_kb() {  # peak_kb CMD...: GNU time's maximum resident set size, in kB
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}

# compare SPELLING: the table of the dump spelled SPELLING; sets missed=1 when a target is missed.
compare() {
  local dump_bytes failed r name count out frame_bytes want_speedup want_floor expected size i bytes
  local utility_us mo ml mf speedup ratio own po pl marks
  local -a utility ours literal fl
  make_dump "$1"
  dump_bytes=$(stat -c %s "$card_dump")
  echo
  echo "== words spelled $1, path $path: $dump_bytes bytes, e.g. $(sed -n '2100,2102p' "$card_dump" | tr '\n' ' ')"

  # Correctness first: both variants once, same output bytes, the full frame count.
  failed=0
  for r in "${recorders[@]}"; do
    read -r name count out frame_bytes _ <<<"$r"
    # The receive utility run by others leaves a dump that no run of ours received: the
    # recorders would keep it and refuse to start, so it goes before each run of ours.
    rm -f "r_$out" "l_$out" kvz.dro
    "$bin/$name" r "$count" >ours.stdout
    "$bin/bench/literal_$name" l "$count" >literal.stdout
    expected=$((count * frame_bytes))
    size=$(stat -c %s "r_$out")
    if ! cmp -s "r_$out" "l_$out"; then
      echo "FAIL $name: its output differs from literal_$name's ($(cmp "r_$out" "l_$out" 2>&1 | head -1))"
      failed=1
    elif ((size != expected)); then
      echo "FAIL $name: wrote $size bytes, expected $expected ($count frames)"
      failed=1
    else
      echo "ok   $name and literal_$name write the same $size bytes ($count frames)"
    fi
    cmp -s ours.stdout literal.stdout || echo "note $name: standard output differs from the literal's"
  done
  ((failed == 0)) || die "outputs differ"
  echo

  # Peak memory, one run each.
  local -A peak_ours=() peak_literal=()
  for r in "${recorders[@]}"; do
    read -r name count out _ <<<"$r"
    rm -f "r_$out" "l_$out" kvz.dro
    peak_ours[$name]=$(peak_kb "$bin/$name" r "$count")
    peak_literal[$name]=$(peak_kb "$bin/bench/literal_$name" l "$count")
  done

  # The receive utility alone, as every acquisition runs it (through the shell).
  utility=()
  for ((i = 0; i < rounds; i++)); do timed utility sh -c './rorc_receive -k kvz.dro'; done

  local -A t_ours=() t_literal=() t_floor=()
  for ((i = 0; i < rounds; i++)); do
    for r in "${recorders[@]}"; do
      read -r name count out frame_bytes _ <<<"$r"
      bytes=$((count * frame_bytes))
      ours=() literal=() fl=()
      rm -f "r_$out" "l_$out" floor.out kvz.dro
      if ((i % 2 == 0)); then
        timed ours "$bin/$name" r "$count"
        timed literal "$bin/bench/literal_$name" l "$count"
        timed fl floor "$bytes"
      else
        timed fl floor "$bytes"
        timed literal "$bin/bench/literal_$name" l "$count"
        rm -f kvz.dro
        timed ours "$bin/$name" r "$count"
      fi
      t_ours[$name]+="${ours[0]} "
      t_literal[$name]+="${literal[0]} "
      t_floor[$name]+="${fl[0]} "
    done
  done
  rm -f r_* l_* floor.out

  utility_us=$(median "${utility[@]}")
  printf '%-26s %6s %8s %11s %9s %9s %11s %14s %10s %8s\n' program frames "ours ms" "literal ms" speed-up "floor ms" ours/floor "w/o utility" "peak ours" literal
  for r in "${recorders[@]}"; do
    read -r name count out frame_bytes kind <<<"$r"
    want_speedup=${targets[0]}
    want_floor=${targets[1]}
    [[ $kind != sparse ]] || want_floor=${targets[2]}
    # shellcheck disable=SC2086
    mo=$(median ${t_ours[$name]})
    # shellcheck disable=SC2086
    ml=$(median ${t_literal[$name]})
    # shellcheck disable=SC2086
    mf=$(median ${t_floor[$name]})
    speedup=$(awk -v a="$ml" -v b="$mo" 'BEGIN {printf "%.1f", a / b}')
    ratio=$(awk -v a="$mo" -v b="$mf" 'BEGIN {printf "%.2f", a / b}')
    own=$(awk -v a="$mo" -v u="$utility_us" -v b="$mf" 'BEGIN {printf "%.2f", (a - u) / (b - u)}')
    po=${peak_ours[$name]}
    pl=${peak_literal[$name]}
    marks=""
    [[ $want_speedup = - ]] || awk -v s="$speedup" -v w="$want_speedup" 'BEGIN {exit !(s >= w)}' ||
      marks+=" MISSED(speed-up < ${want_speedup}x)"
    [[ $want_floor = - ]] || awk -v s="$ratio" -v w="$want_floor" 'BEGIN {exit !(s <= w)}' ||
      marks+=" MISSED(over ${want_floor}x the floor)"
    ((po < 16384)) || marks+=" MISSED(peak >= 16 MB)"
    [[ -z $marks ]] || missed=1
    printf '%-26s %6s %8s %11s %8sx %9s %10sx %13sx %7.1f MB %5.1f MB%s\n' "$name" "$count" "$(ms "$mo")" "$(ms "$ml")" \
      "$speedup" "$(ms "$mf")" "$ratio" "$own" "$(awk -v k="$po" 'BEGIN {print k / 1024}')" \
      "$(awk -v k="$pl" 'BEGIN {print k / 1024}')" "$marks"
  done
  echo "receive utility through the shell, part of every recorder's time and of the floor: $(ms "$utility_us") ms"
}

echo "pixdaq whole-program comparison"
echo "dumps: $frames frames from $source, spelled ${spellings[*]}, in $work/card"
echo "build: $build, path $path; $rounds rounds, alternating, medians; CPU: $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
missed=0
for spelling in "${spellings[@]}"; do compare "$spelling"; done
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "(floor: the receive utility, cat of the dump and dd of the output bytes; w/o utility: both"
echo " times less that of the utility; peak memory is the largest of the recorder and the utility"
echo " that it runs)"
echo "targets of the $path path: speed-up ${targets[0]}x; text and dense at most ${targets[1]}x the floor," \
  "sparse ${targets[2]}x (-: none); peak memory under 16 MB"
if ((missed == 0)); then echo "all targets met"; else echo "some targets MISSED"; fi
