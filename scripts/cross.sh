#!/usr/bin/env bash
# Builds the acquisition core for other processors (the aarch64 and armhf presets: Debian's
# g++-aarch64-linux-gnu and g++-arm-linux-gnueabihf, linked statically) and runs a table of
# programs under qemu-user on the emulated card: each recorder and the noise programs on several
# spellings and faults of the card, once as the native build made them and once as built for
# the target, each in a fresh working directory. Their status, standard output and error and
# every file of the two directories must be identical.
#
# Both use the native build's card utilities: a recorder starts them as programs, and qemu-user
# runs only the program it is given (the kernel here runs only this machine's). The utilities
# built for the target are checked on their own: for each setting, the dump that their
# rorc_receive writes under qemu after a lanepick is compared with the native one.
#
# usage: scripts/cross.sh [NATIVE_BUILD [TARGET...]]
#   NATIVE_BUILD: default build/, as `cmake --preset release` makes it; TARGET: aarch64 (64-bit
#   ARM) or armhf (32-bit ARM), default both.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
native=$(cd "${1:-build}" 2>/dev/null && pwd) || {
  echo "scripts/cross.sh: no native build at ${1:-build}: cmake --preset release && cmake --build build" >&2
  exit 1
}
shift $(($# > 0 ? 1 : 0))
targets=("$@")
((${#targets[@]})) || targets=(aarch64 armhf)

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
trap 'exit 130' INT
trap 'exit 143' TERM

# lay DIR SETTING: a working directory on the native card utilities with these settings.
lay() {
  "$native/bin/daq_workdir" "$1" >/dev/null
  printf 'seed = 11\nsleep_scale = 0\n%b\n' "${settings_text[$2]}" >"$1/emulator.conf"
}

# play SIDE DIR PROGRAM ARGS...: runs PROGRAM (a path below bin/) of the native build, or the
# target's under qemu with the same argv[0], in DIR; its status, standard output and error go
# into DIR/../.
play() {
  local side=$1 dir=$2 program=$3
  shift 3
  local command=(timeout 60 "$native/bin/$program")
  [ "$side" = native ] || command=(timeout 60 "$qemu" -0 "$native/bin/$program" "$cross/bin/$program")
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
  # The lock and the record of the last dump name processes and inodes: they differ by nature.
  diff -r --no-dereference -x .pixdaq.lock -x .kvz.dro.received "$work/native" "$work/cross" >"$work/difference" 2>&1
}

# large: one dump past 2 GiB (2400 frames, kept by the card for both runs), recorded by both
# builds of grab_plain_tagged_sparse; a 32-bit build reads it only with 64-bit file offsets.
large() {
  local dir=$work/large/dir status=0
  rm -rf "${work:?}/large" && mkdir -p "$work/large"
  "$native/bin/daq_workdir" "$dir" >/dev/null
  printf 'seed = 11\nsleep_scale = 0\nbursts = 2400\nkeep_dump = 1\n' >"$dir/emulator.conf"
  (cd "$dir" && timeout 120 "$native/bin/grab_plain_tagged_sparse" t 2399 >../native.out 2>&1) || status=$?
  mv "$dir/t_raw_2399.bin" "$work/large/native.bin" 2>/dev/null || true
  (cd "$dir" && timeout 300 "$qemu" -0 "$native/bin/grab_plain_tagged_sparse" \
    "$cross/bin/grab_plain_tagged_sparse" t 2399 >../cross.out 2>&1) || status=$((status + 1000 * $?))
  {
    echo "statuses: native $((status % 1000)), $target $((status / 1000))"
    cmp "$work/large/native.out" "$work/large/cross.out" && cmp "$work/large/native.bin" "$dir/t_raw_2399.bin"
  } >"$work/difference" 2>&1 || status=1
  rm -rf "${work:?}/large"
  return $((status != 0))
}

# table TARGET: builds the core for TARGET and runs the table; fails when any run differs.
table() {
  local target=$1 compiler qemu_name
  case $target in
    aarch64) compiler=aarch64-linux-gnu-g++ qemu_name=qemu-aarch64-static ;;
    armhf) compiler=arm-linux-gnueabihf-g++ qemu_name=qemu-arm-static ;;
    *)
      echo "scripts/cross.sh: no target $target (aarch64 or armhf)" >&2
      return 1
      ;;
  esac
  local tool
  for tool in "$compiler" "$qemu_name"; do
    command -v "$tool" >/dev/null || {
      echo "scripts/cross.sh: $tool is missing (scripts/setup.sh installs it)" >&2
      return 1
    }
  done
  cross=$root/build-$target
  qemu=$qemu_name
  echo "== building the acquisition core for $target (build-$target/)"
  cmake --preset "$target" >/dev/null
  cmake --build --preset "$target"

  local passed=0 failed=0 started=$SECONDS name s
  rm -f "$work/failures"
  printf '%-26s' "$target"
  printf ' %-8s' "${settings_names[@]}"
  printf '\n'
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
          echo "scripts/cross.sh: ${name%% *} on the ${settings_names[$s]} card differs on $target:"
          head -12 "$work/difference"
        } >>"$work/failures"
      fi
    done
    printf '\n'
  done
  # The large row needs about 3 GB beside the dump's 2.2: skipped, and said, on a smaller disk.
  local free_kb
  free_kb=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
  if [ "$target" = armhf ] && [ "${free_kb:-0}" -lt 6000000 ]; then
    printf '%-26s %s\n' "past 2 GiB" "skipped: $((free_kb / 1024)) MiB free beside $work, 6 GB wanted"
  elif [ "$target" = armhf ]; then
    printf '%-26s' "past 2 GiB"
    if large; then
      printf ' %-8s\n' same
      passed=$((passed + 1))
    else
      printf ' %-8s\n' DIFFERS
      failed=$((failed + 1))
      {
        echo "scripts/cross.sh: a dump past 2 GiB gives another file or output on $target:"
        head -12 "$work/difference"
      } >>"$work/failures"
    fi
  fi
  [ ! -e "$work/failures" ] || cat "$work/failures" >&2
  echo "$target against native: $passed identical, $failed differing, in $((SECONDS - started)) s"
  [ "$failed" -eq 0 ]
}

status=0
for target in "${targets[@]}"; do
  table "$target" || status=1
done
exit $status
