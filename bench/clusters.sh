#!/usr/bin/env bash
# The cluster finder against the dense recorder, both on this machine: the frames a second of
# grab_plain_tagged_dense on the emulated card (one dump of 50 frames handed out at every
# acquisition, keep_dump = 1; see bench/card.sh), and of frame_clusters on a dense CDS run of the
# card with its X-ray source, as a whole (its three passes for the noise and the finding pass)
# and its finding pass alone (as it reports it), then with the noise from a noise map (the
# finding pass only). Medians of ROUNDS rounds (default 5), COUNT frames (default 3000).
#
# usage: bench/clusters.sh [BUILD_DIR]      (default: build, relative to the source tree)
# Environment: ROUNDS, COUNT, BENCH_DIR (parent of the working directories, default TMPDIR or
# /tmp), KEEP=1 keeps them.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
[[ $build = /* ]] || build=$root/$build
bin=$build/bin
rounds=${ROUNDS:-5}
count=${COUNT:-3000}

die() { echo "clusters.sh: $*" >&2; exit 1; }
((BASH_VERSINFO[0] >= 5)) || die "needs bash 5 (EPOCHREALTIME)"
for p in grab_plain_tagged_dense grab_delta_strict_dense frame_clusters daq_workdir noise_scan noise_map; do
  [[ -x $bin/$p ]] || die "no $p in $bin: build it first"
done

# shellcheck source=bench/card.sh
source "$root/bench/card.sh"
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/clusters-bench-XXXXXX")
[[ ${KEEP:-0} = 1 ]] || trap 'rm -rf "$work"' EXIT

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
# us VAR CMD...: runs CMD (output into run.out) and appends its wall time in µs to VAR.
us() {
  local -n into=$1
  shift
  local t0 t1
  t0=${EPOCHREALTIME/[.,]/}
  "$@" >run.out 2>run.err || die "$* failed: $(cat run.err)"
  t1=${EPOCHREALTIME/[.,]/}
  into+=($((t1 - t0)))
}
rate() { awk -v n="$count" -v t="$1" 'BEGIN {printf "%.0f", n / (t / 1e6)}'; }

# The recorder: dense raw frames on the card, as fast as it goes.
(
  bench_card "$bin" "$work/card" 50
  make_dump padded
  recorder=()
  for ((i = 0; i < rounds; i++)); do
    rm -f "r_raw_d_$count.bin"
    us recorder "$bin/grab_plain_tagged_dense" r "$count"
  done
  printf 'grab_plain_tagged_dense r %s: %s frames/s (median of %d, %s)\n' "$count" "$(rate "$(median "${recorder[@]}")")" \
    "$rounds" "$card_source"
)

# The finder: a source run of CDS frames, then frame_clusters on it.
"$bin/daq_workdir" "$work/source" >/dev/null
cd "$work/source"
sed -i -e 's/^sleep_scale = .*/sleep_scale = 0/' -e 's/^bursts = .*/bursts = 10/' emulator.conf
"$bin/noise_scan" 20 >/dev/null
"$bin/noise_map" >/dev/null
sed -i -e 's/^bursts = .*/bursts = 50/' -e 's/^source_rate = .*/source_rate = 5/' -e 's/^keep_dump = .*/keep_dump = 1/' \
  emulator.conf
rm -f emulator.state emulator.kept
"$bin/grab_delta_strict_dense" run "$count" >/dev/null
file=run_cds_d_$count.bin
whole=() finding=() mapped=()
for ((i = 0; i < rounds; i++)); do
  us whole "$bin/frame_clusters" "$file" --force
  finding+=("$(sed -n 's/.*the finding pass took \([0-9.]*\) s.*/\1/p' run.out | awk '{printf "%.0f", $1 * 1e6}')")
  us mapped "$bin/frame_clusters" "$file" --noise rms0.dro --force -o mapped.h5
done
clusters=$(sed -n 's/^  clusters: \([0-9]*\),.*/\1/p' run.out)
printf 'frame_clusters %s (%s clusters): %s frames/s whole (three passes for the noise, one to find), ' "$file" \
  "$clusters" "$(rate "$(median "${whole[@]}")")"
printf '%s frames/s in its finding pass; with --noise rms0.dro %s frames/s whole\n' "$(rate "$(median "${finding[@]}")")" \
  "$(rate "$(median "${mapped[@]}")")"
