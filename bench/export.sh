#!/usr/bin/env bash
# frame_export's speed and memory: its throughput against reading the same input alone, per kind
# and compression level; how its dense export compares with a dense recorder on the emulated card;
# and its peak memory on a small and on a large input.
#
# usage: bench/export.sh [BUILD_DIR]      (default: build, relative to the source tree)
#
# Lays out a working directory on the emulated card (its default settings: dumps of 10 frames),
# records FRAMES dense frames with grab_plain_tagged_dense, 5 x FRAMES sparse frames with
# grab_plain_tagged_sparse and FRAMES / 5 text frames with grab_plain_tagged_text (about 34, 34
# and 37 MB). Then, in rounds, one after another (the order turning round each round):
#   - reading alone: frame_info FILE, which reads and checks every frame through the same reader;
#   - frame_export FILE at each compression (none, and deflate levels LEVELS), with --force;
# and prints the medians as MB/s of input, and the size of OUT against the input's.
# Then, in rounds, grab_plain_tagged_dense recording FRAMES frames against frame_export of the
# file it wrote (the default compression): the medians, frames per second, and the median of the
# ratios pair by pair (the target: the export at least twice as fast).
# Last, the peak memory (GNU time) of exporting a 10 MB dense file and one of BIG_MB megabytes.
# Environment: ROUNDS (default 7), FRAMES (default 200), LEVELS (default "1 4 6"), BIG_MB
# (default 2000), BENCH_DIR (parent of the working directory, default TMPDIR or /tmp), KEEP=1
# keeps the working directory.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
[[ $build = /* ]] || build=$root/$build
bin=$build/bin
rounds=${ROUNDS:-7}
frames=${FRAMES:-200}
read -r -a levels <<<"${LEVELS:-1 4 6}"
big_mb=${BIG_MB:-2000}

die() { echo "export.sh: $*" >&2; exit 1; }
for p in frame_export frame_info daq_workdir grab_plain_tagged_dense grab_plain_tagged_sparse grab_plain_tagged_text; do
  [[ -x $bin/$p ]] || die "$bin/$p is missing: build the release preset first"
done
[[ -x /usr/bin/time ]] || die "GNU time is missing: apt-get install -y time"
((BASH_VERSINFO[0] >= 5)) || die "needs bash 5 (EPOCHREALTIME)"

parent=${BENCH_DIR:-${TMPDIR:-/tmp}}
work=$(mktemp -d "$parent/pixdaq-export.XXXXXX")
cleanup() {
  if [[ ${KEEP:-0} = 1 ]]; then echo "working directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

"$bin/daq_workdir" "$work/card" >/dev/null
cd "$work/card"
# Dumps of ten frames, as the figures in docs/export.md were taken.
sed -i -e 's/^sleep_scale = .*/sleep_scale = 0/' -e 's/^bursts = .*/bursts = 10/' emulator.conf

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
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
mbps() { awk -v b="$1" -v us="$2" 'BEGIN {printf "%.0f", b / us}'; }  # bytes per µs = MB/s
peak_mb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1 | awk '{printf "%.1f", $1 / 1024}'; }
compression() { if [[ $1 = none ]]; then echo "--compression none"; else echo "--level $1"; fi; }

echo "pixdaq frame_export benchmark"
echo "build: $build; $rounds rounds, alternating, medians; CPU: $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(nproc) cores"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

"$bin/grab_plain_tagged_dense" d "$frames" >/dev/null
"$bin/grab_plain_tagged_sparse" s $((5 * frames)) >/dev/null
"$bin/grab_plain_tagged_text" t $((frames / 5)) >/dev/null
inputs=("dense d_raw_d_$frames.bin" "sparse s_raw_$((5 * frames)).bin" "text t_raw_$((frames / 5)).txt")
compressions=(none "${levels[@]}")

echo
echo "== throughput, MB/s of input (medians), and the size of OUT against the input"
printf '%-8s %10s %12s' kind "input MB" "read alone"
for c in "${compressions[@]}"; do printf ' %14s' "$([[ $c = none ]] && echo none || echo "level $c")"; done
echo
for entry in "${inputs[@]}"; do
  read -r kind file <<<"$entry"
  bytes=$(stat -c %s "$file")
  declare -A t=()
  for ((i = 0; i < rounds; i++)); do
    order=(read "${compressions[@]}")
    ((i % 2 == 0)) || order=("${compressions[@]}" read)
    for step in "${order[@]}"; do
      one=()
      if [[ $step = read ]]; then
        timed one "$bin/frame_info" "$file"
      else
        # shellcheck disable=SC2046
        timed one "$bin/frame_export" "$file" -o "out_$step.h5" --force $(compression "$step")
      fi
      t[$step]+="${one[0]} "
    done
  done
  # shellcheck disable=SC2086
  printf '%-8s %10.1f %9s MB/s' "$kind" "$(awk -v b="$bytes" 'BEGIN {print b / 1e6}')" "$(mbps "$bytes" "$(median ${t[read]})")"
  for c in "${compressions[@]}"; do
    size=$(stat -c %s "out_$c.h5")
    # shellcheck disable=SC2086
    printf ' %5s MB/s %3s%%' "$(mbps "$bytes" "$(median ${t[$c]})")" "$(awk -v a="$size" -v b="$bytes" 'BEGIN {printf "%.0f", 100 * a / b}')"
  done
  echo
  unset t
  rm -f out_*.h5
done
echo "(percent: the size of OUT against the input's; reading alone: frame_info FILE)"

echo
echo "== a dense recorder on the emulated card against the export of its file (default compression)"
rec=() exp=() ratios=()
for ((i = 0; i < rounds; i++)); do
  rm -f "r_raw_d_$frames.bin"
  a=() b=()
  timed a "$bin/grab_plain_tagged_dense" r "$frames"
  timed b "$bin/frame_export" "r_raw_d_$frames.bin" -o r.h5 --force
  rec+=("${a[0]}") exp+=("${b[0]}")
  ratios+=("$(awk -v a="${a[0]}" -v b="${b[0]}" 'BEGIN {printf "%.3f", a / b}')")
done
mr=$(median "${rec[@]}") me=$(median "${exp[@]}") ratio=$(median "${ratios[@]}")
printf 'grab_plain_tagged_dense r %s: %7.1f ms, %6.0f frames/s\n' "$frames" "$(awk -v u="$mr" 'BEGIN {print u / 1000}')" \
  "$(awk -v u="$mr" -v n="$frames" 'BEGIN {print n / u * 1e6}')"
printf 'frame_export of its file:       %7.1f ms, %6.0f frames/s\n' "$(awk -v u="$me" 'BEGIN {print u / 1000}')" \
  "$(awk -v u="$me" -v n="$frames" 'BEGIN {print n / u * 1e6}')"
mark=""
awk -v r="$ratio" 'BEGIN {exit !(r >= 2)}' || mark=" MISSED(target: at least 2x)"
echo "the export is ${ratio}x as fast as the recording (median of the ratios pair by pair)$mark"

echo
echo "== peak memory"
head -c $((60 * 168960)) "d_raw_d_$frames.bin" >small_raw_d_60.bin
copies=$((big_mb * 1000000 / $(stat -c %s "d_raw_d_$frames.bin") + 1))
for ((i = 0; i < copies; i++)); do cat "d_raw_d_$frames.bin"; done >big_raw_d_x.bin
for f in small_raw_d_60.bin big_raw_d_x.bin; do
  printf '%-20s %8.1f MB in: peak %s MB (level 1), %s MB (none)\n' "$f" "$(awk -v b="$(stat -c %s "$f")" 'BEGIN {print b / 1e6}')" \
    "$(peak_mb "$bin/frame_export" "$f" -o m.h5 --force)" "$(peak_mb "$bin/frame_export" "$f" -o m.h5 --force --compression none)"
  rm -f m.h5
done
rm -f big_raw_d_x.bin
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
