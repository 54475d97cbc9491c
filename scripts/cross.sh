#!/usr/bin/env bash
# Builds the acquisition core for 64-bit ARM (the aarch64 preset: Debian's g++-aarch64-linux-gnu,
# linked statically) and runs a table of programs under qemu-user on the emulated card: each
# recorder and the noise programs on several spellings and faults of the card, once as the
# native build made them and once as built for aarch64, each in a fresh working directory. Their
# status, standard output and error and every file of the two directories must be identical.
#
# Both use the native build's card utilities: a recorder starts them as programs, and qemu-user
# runs only the program it is given (the kernel here runs only this machine's).
# The utilities built for aarch64 are checked on their own: for each setting, the dump that
# their rorc_receive writes under qemu after a lanepick is compared with the native one.
#
# usage: scripts/cross.sh [NATIVE_BUILD]   (default build/, as `cmake --preset release` makes it)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
native=$(cd "${1:-build}" 2>/dev/null && pwd) || {
  echo "scripts/cross.sh: no native build at ${1:-build}: cmake --preset release && cmake --build build" >&2
  exit 1
}
cross=$root/build-aarch64
for tool in aarch64-linux-gnu-g++ qemu-aarch64-static; do
  command -v "$tool" >/dev/null || {
    echo "scripts/cross.sh: $tool is missing (scripts/setup.sh installs it)" >&2
    exit 1
  }
done

echo "== building the acquisition core for aarch64 (build-aarch64/)"
cmake --preset aarch64 >/dev/null
cmake --build --preset aarch64

# The card's settings: each spelling of the words, the faults the decoder must survive (rare
# enough that the strict recorders still find whole frames), and a card that dies before a run
# is done (a truncated last line, then a dump without a first pixel).
settings_names=(minimal padded upper mixed faults dead)
settings_text=(
  "bursts = 5:1 6:2,3 4"
  "bursts = 5:1 6:2,3 4\nword_spelling = padded\npage_words = 100"
  "bursts = 5:0 6:2,5 4:3\nword_spelling = upper\nlead_words = 2\ntrigger_pixel = 84479"
  "bursts = 5:1 6:2,3 4\nword_spelling = mixed\nrepeat_rate = 0.00002\ntag_rate = 0.000005"
  "bursts = 5:1 6:2,3 4 5:2\nword_spelling = mixed\nbad_line_rate = 0.000005\nlong_line_rate = 0.000005\nbreak_frames = 3 12"
  "bursts = 5:2 4\nword_spelling = padded\ntruncate = 1\ndead_from = 2\ndead_kind = nofirst"
)
# The programs and their arguments; "noise" is noise_scan, then noise_map and noise_mask on its
# files in the same directory.
runs=(
  "grab_plain_tagged_text t 12" "grab_plain_tagged_sparse t 12" "grab_plain_tagged_dense t 12"
  "grab_plain_strict_text t 12" "grab_plain_strict_sparse t 12" "grab_plain_strict_dense t 12"
  "grab_delta_tagged_text t 12" "grab_delta_tagged_sparse t 12" "grab_delta_tagged_dense t 12"
  "grab_delta_strict_text t 12" "grab_delta_strict_sparse t 12" "grab_delta_strict_dense t 12"
  "burst_window_text t 3" "burst_fixed_sparse t 3" "noise"
)

work=$(mktemp -d "${TMPDIR:-/tmp}/pixdaq-cross.XXXXXX")
trap 'rm -rf "$work"' EXIT

# lay DIR SETTING: a working directory on the native card utilities with these settings.
lay() {
  "$native/bin/daq_workdir" "$1" >/dev/null
  printf 'seed = 11\nsleep_scale = 0\n%b\n' "${settings_text[$2]}" >"$1/emulator.conf"
}

# play SIDE DIR PROGRAM ARGS...: runs PROGRAM (a path below bin/) of the native build, or the
# aarch64 one under qemu with the same argv[0], in DIR; its status, standard output and error go
# into DIR/../.
play() {
  local side=$1 dir=$2 program=$3
  shift 3
  local command=(timeout 60 "$native/bin/$program")
  [ "$side" = native ] || command=(timeout 60 qemu-aarch64-static -0 "$native/bin/$program" "$cross/bin/$program")
  local status=0
  (cd "$dir" && "${command[@]}" "$@" >>../out 2>>../err) || status=$?
  echo "$program $status" >>"$dir/../status"
}

# same NAME SETTING: runs NAME both ways in fresh directories and compares them.
same() {
  local name=$1 setting=$2 side dir
  for side in native cross; do
    dir=$work/$side/dir
    rm -rf "${work:?}/$side" && mkdir -p "$work/$side"
    lay "$dir" "$setting"
    if [ "$name" = noise ]; then
      play $side "$dir" noise_scan 4
      play $side "$dir" noise_map
      play $side "$dir" noise_mask 1.5
    elif [ "$name" = card ]; then
      play $side "$dir" emulator/lanepick 2
      play $side "$dir" emulator/rorc_receive -k kvz.dro
    else
      # shellcheck disable=SC2086 # the program and its arguments
      play $side "$dir" $name
    fi
  done
  diff -r --no-dereference "$work/native" "$work/cross" >"$work/difference" 2>&1
}

passed=0 failed=0
printf '%-26s' program
printf ' %-8s' "${settings_names[@]}"
printf '\n'
started=$SECONDS
for name in "${runs[@]}" card; do
  printf '%-26s' "${name%% *}"
  for s in "${!settings_names[@]}"; do
    if same "$name" "$s"; then
      printf ' %-8s' same
      passed=$((passed + 1))
    else
      printf ' %-8s' DIFFERS
      failed=$((failed + 1))
      {
        echo "scripts/cross.sh: ${name%% *} on the ${settings_names[$s]} card differs on aarch64:"
        head -12 "$work/difference"
      } >>"$work/failures"
    fi
  done
  printf '\n'
done
[ ! -e "$work/failures" ] || cat "$work/failures" >&2
echo "aarch64 against native: $passed identical, $failed differing, in $((SECONDS - started)) s"
[ "$failed" -eq 0 ]
