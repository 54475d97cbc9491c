#!/usr/bin/env bash
# stop_test.sh [BUILD_DIR] [RUNS] [SEED]: stops recorders at RUNS random moments each and checks
# what every stop leaves behind.
#
# For each encoding one recorder runs on the emulated card with an endless count and is stopped
# at a random moment, in turn by SIGINT to its process group (as a terminal's Ctrl-C), by SIGTERM
# to the program alone and by SIGHUP to its process group (as a hang-up of the terminal or the
# ssh session). Each stop must leave: exit status 128 + the signal number; one
# line on standard error naming the signal and the number of whole items in the file; a file of
# exactly that many whole items; and every byte identical to an unstopped run of the same dumps
# (the emulated card is deterministic: same settings and seed, same dumps, acquisition by
# acquisition). The noise scan is checked file by file. Prints one summary line per encoding and
# exits 1 when any stop failed.
set -uo pipefail

build=${1:-build}
runs=${2:-100}
seed=${3:-$$}
bin=$(cd "$build/bin" 2>/dev/null && pwd) || { echo "stop_test: no $build/bin" >&2; exit 2; }
for p in daq_workdir grab_plain_tagged_text grab_delta_strict_sparse grab_plain_tagged_dense \
         burst_window_text noise_scan; do
  [[ -x $bin/$p ]] || { echo "stop_test: $bin/$p is missing; build it first" >&2; exit 2; }
done
RANDOM=$seed
root=$(mktemp -d "${TMPDIR:-/tmp}/stop_test.XXXXXX")
trap 'rm -rf "$root"' EXIT
echo "stop_test: $runs stops per encoding, build $build, seed $seed"

endless=2147483647
continuous_settings=$'seed = 11\nbursts = 10 4\n'
burst_settings=$'seed = 12\nbursts = 6:3 5 7:4 5:2\n'
scan_settings=$'seed = 5\nbursts = 6\nsleep_scale = 0.1\n'
scan_count=80
dense=168960

# workdir DIR SETTINGS: a fresh working directory on the emulated card.
workdir() {
  rm -rf "$1"
  "$bin/daq_workdir" "$1" >/dev/null || exit 2
  printf '%s' "$2" >"$1/emulator.conf"
}

# start DIR PROGRAM ARGS...: runs the program in DIR as the leader of a new process group;
# sets pid.
start() {
  local dir=$1
  shift
  (cd "$dir" && exec setsid "$bin/$1" "${@:2}" >"$dir.out" 2>"$dir.err") &
  pid=$!
}

# until_exists FILE: waits (at most 10 s) until FILE exists or the program has ended.
until_exists() {
  local i
  for ((i = 0; i < 10000; ++i)); do
    [[ -e $1 ]] && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.001
  done
  return 1
}

# stop SIG [MAX_US]: waits a random moment (0 to MAX_US microseconds, 0.5 s by default), sends
# the signal, and waits at most 20 s for the end; sets status (124 for a program that did not end).
stop() {
  local us=$(((RANDOM * 32768 + RANDOM) % ${2:-500000}))
  sleep "$((us / 1000000)).$(printf '%06d' $((us % 1000000)))"
  if [[ $1 == TERM ]]; then kill -TERM "$pid" 2>/dev/null; else kill "-$1" -- "-$pid" 2>/dev/null; fi
  local i
  for ((i = 0; i < 2000; ++i)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    status=124
  else
    wait "$pid"
    status=$?
  fi
}

signum() { case $1 in INT) echo 2 ;; TERM) echo 15 ;; HUP) echo 1 ;; esac; }

# pick I: the signal of stop I, SIGINT, SIGTERM and SIGHUP in turn; counts it.
pick() {
  case $(($1 % 3)) in
    0) sig=INT; ((++ints)) ;;
    1) sig=TERM; ((++terms)) ;;
    2) sig=HUP; ((++hups)) ;;
  esac
}

# reference PROGRAM OUTPUT SETTINGS COUNT: the output of an unstopped run with COUNT items in
# $root/ref.bytes (OUTPUT names the file for the count 2147483647).
reference() {
  workdir "$root/ref" "$3"
  (cd "$root/ref" && "$bin/$1" r "$4" >/dev/null 2>&1) || { echo "stop_test: unstopped $1 failed" >&2; exit 2; }
  mv "$root/ref/${2/$endless/$4}" "$root/ref.bytes"
  have=$4
}

# recorder LABEL PROGRAM OUTPUT UNIT ITEM_BYTES SETTINGS: the stops of one recorder.
recorder() {
  local label=$1 program=$2 output=$3 unit=$4 item=$5 settings=$6
  local good=0 bad=0 ints=0 terms=0 hups=0 least=-1 most=0 i sig count size line
  have=0
  reference "$program" "$output" "$settings" 40
  for ((i = 0; i < runs; ++i)); do
    pick "$i"
    local dir=$root/run
    workdir "$dir" "$settings"
    start "$dir" "$program" r "$endless"
    local why=""
    if ! until_exists "$dir/$output"; then
      why="the program ended before its output file appeared"
      wait "$pid"
    else
      stop "$sig"
      line=$(<"$dir.err")
      count=-1
      if [[ $line =~ ^$program:\ stopped\ by\ SIG$sig\;\ ${output//./\\.}\ holds\ ([0-9]+)\ $unit$ ]] &&
         [[ $(wc -l <"$dir.err") -eq 1 ]]; then
        count=${BASH_REMATCH[1]}
      fi
      size=$(stat -c %s "$dir/$output")
      if ((status == 124)); then
        why="no end within 20 s of the signal (the stop went unnoticed)"
      elif ((status != 128 + $(signum $sig))); then
        why="status $status"
      elif ((count < 0)); then
        why="stderr is not the one stop line: $(head -c 300 "$dir.err")"
      elif ((size != count * item)); then
        why="$size bytes for $count $unit"
      else
        ((count > have)) && reference "$program" "$output" "$settings" $((2 * count))
        cmp -s -n "$size" "$dir/$output" "$root/ref.bytes" || why="differs from the unstopped run"
      fi
    fi
    if [[ -z $why ]]; then
      ((++good))
      ((least < 0 || count < least)) && least=$count
      ((count > most)) && most=$count
    else
      ((++bad))
      echo "  $program, stop $i by SIG$sig: $why" >&2
    fi
  done
  printf '%-6s %-26s %d stops (%d SIGINT, %d SIGTERM, %d SIGHUP): %d whole and identical, %d failed; %s per stop %d to %d\n' \
    "$label" "$program" "$runs" "$ints" "$terms" "$hups" "$good" "$bad" "$unit" "$least" "$most"
  ((bad == 0))
}

# The noise scan: finished channels complete, the current one whole frames as its stop line says,
# later ones absent, every byte as in the unstopped scan.
scan() {
  local good=0 bad=0 ints=0 terms=0 hups=0 i c sig status_ok
  workdir "$root/ref" "$scan_settings"
  local began=$EPOCHREALTIME
  (cd "$root/ref" && "$bin/noise_scan" "$scan_count" >/dev/null 2>&1) || { echo "stop_test: unstopped noise_scan failed" >&2; exit 2; }
  # The stops fall within the first three quarters of the unstopped scan's time on this machine,
  # so that each comes while the scan still runs.
  local took=$((10#${EPOCHREALTIME//[.,]/} - 10#${began//[.,]/}))
  local latest=$((took * 3 / 4))
  echo "stop_test: the unstopped noise_scan took $((took / 1000)) ms; its stops come within $((latest / 1000)) ms"
  for ((i = 0; i < runs; ++i)); do
    pick "$i"
    local dir=$root/run why=""
    workdir "$dir" "$scan_settings"
    start "$dir" noise_scan "$scan_count"
    if ! until_exists "$dir/emulator.log"; then
      why="the program ended before its first utility ran"
      wait "$pid"
    else
      stop "$sig" "$latest"
      local line named=-1 count=-1 last=-1
      line=$(<"$dir.err")
      if [[ $line =~ ^noise_scan:\ stopped\ by\ SIG$sig\;\ hotpixel([0-2])\.dro\ holds\ ([0-9]+)\ frames$ ]]; then
        named=${BASH_REMATCH[1]} count=${BASH_REMATCH[2]}
      elif [[ $line != "noise_scan: stopped by SIG$sig" ]]; then
        why="stderr is not the one stop line: $(head -c 300 "$dir.err")"
      fi
      ((status != 128 + $(signum $sig))) && why="status $status"
      ((status == 124)) && why="no end within 20 s of the signal (the stop went unnoticed)"
      ((status == 0)) && why="status 0: the scan ran to its end (the stop went unnoticed)"
      for c in 0 1 2; do [[ -e $dir/hotpixel$c.dro ]] && last=$c; done
      for ((c = 0; c <= last && ${#why} == 0; ++c)); do
        local size full
        size=$(stat -c %s "$dir/hotpixel$c.dro")
        full=$(stat -c %s "$root/ref/hotpixel$c.dro")
        if ((size % dense != 0)); then why="hotpixel$c.dro: $size bytes is no whole number of frames"
        elif ! cmp -s -n "$size" "$dir/hotpixel$c.dro" "$root/ref/hotpixel$c.dro"; then why="hotpixel$c.dro differs"
        elif ((c == named && size != count * dense)); then why="hotpixel$c.dro: $size bytes for $count frames"
        elif ((c != named && size != full)); then why="hotpixel$c.dro is incomplete"
        fi
      done
      ((named >= 0 && named != last)) && why="the stop line names hotpixel$named.dro, the last file is $last"
    fi
    if [[ -z $why ]]; then ((++good)); else ((++bad)); echo "  noise_scan, stop $i by SIG$sig: $why" >&2; fi
  done
  printf '%-6s %-26s %d stops (%d SIGINT, %d SIGTERM, %d SIGHUP): %d whole and identical, %d failed\n' \
    dense noise_scan "$runs" "$ints" "$terms" "$hups" "$good" "$bad"
  ((bad == 0))
}

failed=0
recorder text grab_plain_tagged_text "r_raw_$endless.txt" frames 929287 "$continuous_settings" || failed=1
recorder sparse grab_delta_strict_sparse "r_cds_$endless.bin" "difference frames" 33792 "$continuous_settings" || failed=1
recorder dense grab_plain_tagged_dense "r_raw_d_$endless.bin" frames 168960 "$continuous_settings" || failed=1
recorder text burst_window_text "r_raw_$endless.txt" events $((11 + 5 * 929287)) "$burst_settings" || failed=1
scan || failed=1
exit $failed
