#!/usr/bin/env bash
# monitor_idle.sh [BUILD_DIR] [FILES] [SECONDS] [KIND]: the processor time daq_monitor spends
# while one page is open on a directory of many files of which none changes.
#
# Makes FILES (default 100000) empty files in a fresh directory, of a kind the monitor knows
# ("fNNNNNN_raw_d_1.bin", KIND=known, the default) or of none ("fNNNNNN.dat", KIND=other), and
# one whole dense frame file; starts daq_monitor on it; then, for SECONDS (default 30), asks for
# the list once a second and for the chosen file's figures four times a second, as an open page
# does. Prints the monitor's processor time (user + system, from /proc) over those SECONDS, after
# a first look at the directory that is not counted. MONITOR names another daq_monitor binary
# (to compare two builds); curl must be there.
set -euo pipefail

build=${1:-build}
files=${2:-100000}
seconds=${3:-30}
kind=${4:-known}
monitor=${MONITOR:-$build/bin/daq_monitor}
[[ -x $monitor ]] || { echo "monitor_idle: $monitor is missing; build it first" >&2; exit 2; }
command -v curl > /dev/null || { echo "monitor_idle: needs curl" >&2; exit 2; }

root=$(mktemp -d "${TMPDIR:-/tmp}/monitor_idle.XXXXXX")
pid=
cleanup() {
  # The monitor ends by the signal (status 143), which is no failure of the measurement.
  if [[ -n $pid ]] && kill "$pid" 2> /dev/null; then wait "$pid" 2> /dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT
dir=$root/run
mkdir -p "$dir"
suffix=$([[ $kind == other ]] && echo .dat || echo _raw_d_1.bin)
(cd "$dir" && seq -f "f%06g$suffix" 0 $((files - 1)) | xargs touch)
head -c 168960 /dev/zero > "$dir/run_raw_d_1.bin"

"$monitor" "$dir" --port 0 2> "$root/err" &
pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's|.*on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$root/err")
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || { echo "monitor_idle: the monitor did not start: $(cat "$root/err")" >&2; exit 1; }
url=http://127.0.0.1:$port
curl -sf "$url/api/files" > /dev/null  # the first look at the directory

ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
end=$((SECONDS + seconds))
n=0
while ((SECONDS < end)); do
  if ((n % 4 == 0)); then curl -sf "$url/api/files" > /dev/null; fi
  curl -s "$url/api/status?name=run_raw_d_1.bin&after=1" > /dev/null || true  # 404 too is an answer
  n=$((n + 1))
  sleep 0.25
done
after=$(ticks)
awk -v t=$((after - before)) -v hz="$hz" -v s="$seconds" -v f="$files" -v k="$kind" -v n="$n" \
  'BEGIN { printf "monitor_idle: %d files (%s), %d s, %d status requests: %.2f s of processor time\n", f, k, s, n, t / hz }'
