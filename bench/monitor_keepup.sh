#!/bin/bash
# The monitor's analysis rate against the recorders' rate on the emulated card at full speed.
# Times grab_{plain,delta}_{tagged,strict}_{sparse,dense} writing N frames each (sleep_scale 0),
# then bench_monitor_views (the monitor's reading and views of dense and sparse frames) on one
# core. The analysis keeps up when its rate is well above the fastest recorder's.
#
# usage: bench/monitor_keepup.sh [BUILD_DIR] [FRAMES] [CPU]
set -euo pipefail
BUILD=${1:-build}
N=${2:-3000}
CPU=${3:-0}
BIN=$(cd "$BUILD/bin" && pwd)
D=$(mktemp -d)
trap 'rm -rf "$D"' EXIT
"$BIN/daq_workdir" "$D" >/dev/null
sed -i 's/^sleep_scale *=.*/sleep_scale = 0/' "$D/emulator.conf"
grep -q '^sleep_scale' "$D/emulator.conf" || echo 'sleep_scale = 0' >>"$D/emulator.conf"
echo "recorders, $N frames each, on the emulated card at full speed:"
for p in grab_plain_tagged_sparse grab_plain_strict_sparse grab_plain_tagged_dense grab_plain_strict_dense \
  grab_delta_tagged_sparse grab_delta_tagged_dense; do
  start=$(date +%s.%N)
  (cd "$D" && "$BIN/$p" keep "$N" >/dev/null)
  end=$(date +%s.%N)
  rm -f "$D"/keep_*
  awk -v p="$p" -v n="$N" -v a="$start" -v b="$end" 'BEGIN { printf "  %-26s %7.0f frames/s\n", p, n / (b - a) }'
done
echo "the monitor's views (bench_monitor_views) on cpu $CPU:"
taskset -c "$CPU" "$BIN/bench/bench_monitor_views" --benchmark_min_time=1 2>/dev/null |
  awk '/^(dense|sparse)/ { for (i = 1; i <= NF; ++i) if ($i ~ /items_per_second=/) { v = $i; sub("items_per_second=", "", v); sub("/s", "", v); printf "  %-26s %s frames/s\n", $1, v } }'
