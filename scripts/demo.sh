#!/usr/bin/env bash
# The demo: builds the toolkit, lays out a working directory on the emulated readout card and
# runs a short session there: a raw and a CDS acquisition, a noise scan of the three ADC
# channels, the noise maps and the noise mask, frame_info on the results and pictures of a
# frame, the three noise maps and the mask, and the files exported to HDF5 (demo.h5) and read
# back with the h5py recipe of docs/export.md; then, when Chromium is there, screenshots of the
# monitor page watching a run (monitor.png, monitor-narrow.png), taken while the run goes on, on
# a card slowed to a dump every half second; the run is stopped after them and its file kept.
# Every acquisition runs through daq_run, which keeps the run catalogue runs.sqlite. Ends by
# listing what it made and where, and the catalogue.
#
# usage: scripts/demo.sh [DIR]      (default DIR: build/demo; it is emptied first)
# The build directory is build/, or $BUILD_DIR when set.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build}
dir=${1:-$build/demo}
bin=$build/bin
programs=(daq_workdir pixdaq_emulator_programs grab_plain_tagged_dense grab_delta_strict_sparse
          noise_scan noise_map noise_mask frame_info frame_png frame_export daq_monitor daq_run)

"$root/scripts/setup.sh"
echo "== building (release preset, into $build)"
cmake --preset release -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${programs[@]}" >/dev/null

echo "== laying out $dir on the emulated card"
rm -rf "$dir"
"$bin/daq_workdir" "$dir" >/dev/null
cd "$dir"
# Short pauses, so that the noise scan's set-up is quick.
sed -i -e 's/^sleep_scale = .*/sleep_scale = 0.1/' emulator.conf

run() {  # run NAME ARGS...: through daq_run, which records the run; standard output goes to NAME.log
  local name=$1
  shift
  echo "-- $name $*"
  "$bin/daq_run" --note "demo" "$name" "$@" >"$name.log"
}

echo "== acquiring"
run grab_plain_tagged_dense demo 20
run grab_delta_strict_sparse demo 20
# The noise is scanned without the trigger, whose tag on the trigger pixel would read as noise:
# from here on the card's dumps are one burst of ten frames.
sed -i -e 's/^bursts = .*/bursts = 10/' emulator.conf
run noise_scan 40
run noise_map
run noise_mask 10
echo "   noise mask hot.dro: $(wc -l <hot.dro) pixels above 10 ADC counts of noise"

echo "== frame_info"
"$bin/frame_info" demo_raw_d_20.bin demo_cds_20.bin hotpixel0.dro rms0.dro rms1.dro rms2.dro hot.dro

echo "== pictures"
"$bin/frame_png" demo_raw_d_20.bin --frame 0 -o raw_frame.png
for c in 0 1 2; do "$bin/frame_png" "rms$c.dro" --max 20 -o "rms$c.png"; done
"$bin/frame_png" hot.dro -o hot.png

echo "== HDF5 for the analysis tools"
exported=(demo_raw_d_20.bin demo_cds_20.bin hotpixel0.dro hotpixel1.dro hotpixel2.dro rms0.dro rms1.dro rms2.dro hot.dro)
"$bin/frame_export" "${exported[@]}" -o demo.h5 --force
in_bytes=$(stat -c %s "${exported[@]}" | awk '{s += $1} END {print s}')
echo "   demo.h5: $(stat -c %s demo.h5) bytes from the $in_bytes bytes of ${exported[*]}"
python=
for p in /usr/bin/python3 python3; do
  if "$p" -c 'import h5py, numpy' 2>/dev/null; then python=$p; break; fi
done
if [ -n "$python" ]; then
  echo "   the h5py recipe of docs/export.md on demo.h5:"
  sed -n '/^## Reading it with h5py/,/^## Speed/p' "$root/docs/export.md" | sed -n '/^```python$/,/^```$/p' | sed '1d;$d' >recipe.py
  "$python" recipe.py | sed 's/^/     /'
  rm -f recipe.py
else
  echo "   no python3 with h5py (Debian's python3-h5py): the recipe of docs/export.md is not run"
fi

echo "== the monitor page"
chromium=$(command -v chromium || command -v chromium-browser || command -v google-chrome || true)
if [ -n "$chromium" ]; then
  # daq_monitor watches the directory while a recorder writes a run, and Chromium takes the
  # page. For the run to last while the pictures are taken and yet stay small, the card
  # delivers a dump every half second, as one that waits for its trigger does: the receive
  # utility is, for this run, a script that pauses before it calls the emulated one. The run's
  # count is more than it reaches: it is stopped once the pictures are taken, and its file, which
  # the catalogue lists, stays.
  card=$(readlink -f rorc_receive)
  rm rorc_receive
  printf '#!/bin/sh\nsleep 0.5\nexec "%s" "$@"\n' "$card" >rorc_receive
  chmod +x rorc_receive
  "$bin/daq_monitor" --port 0 2>monitor.err &
  monitor=$!
  live=live_raw_d_6000.bin
  "$bin/daq_run" --note "watched by daq_monitor" grab_plain_tagged_dense live 6000 >live.log 2>&1 &
  recorder=$!
  # The pictures wait (60 s at most) for the monitor's address and the run's first frames.
  url=
  for _ in $(seq 600); do
    url=$(grep -o 'http://[^ ]*' monitor.err || true)
    [ -n "$url" ] && [ "$(stat -c %s "$live" 2>/dev/null || echo 0)" -ge 168960 ] && break
    kill -0 "$recorder" 2>/dev/null || break
    sleep 0.1
  done
  running() { kill -0 "$recorder" 2>/dev/null; }
  frames() { echo $(($(stat -c %s "$live" 2>/dev/null || echo 0) / 168960)); }
  sandbox=()
  [ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)  # Chromium refuses to run as root otherwise
  profile=$(mktemp -d)
  # The page at a desk's size and at a laptop's narrow one, where the figures come first.
  for shot in "1400,1000 monitor.png" "800,600 monitor-narrow.png"; do
    size=${shot% *} png=${shot#* }
    if [ -z "$url" ]; then
      echo "   no $png: daq_monitor gave no address; it said: $(cat monitor.err)"
      continue
    fi
    if ! running || [ "$(frames)" -eq 0 ]; then
      echo "   no $png: the run was not going (it wrote $(frames) frames); $live.log: $(tail -n 3 live.log)"
      continue
    fi
    before=$(frames)
    if timeout 120 "$chromium" --headless "${sandbox[@]}" --disable-gpu --disable-quic \
        --no-first-run --disable-background-networking --disable-component-update --disable-sync \
        --user-data-dir="$profile" --hide-scrollbars --window-size="$size" --virtual-time-budget=6000 \
        --screenshot="$dir/$png" "$url" >/dev/null 2>&1; then
      if running; then
        echo "   $dir/$png: the page at $url (${size/,/ x }) while grab_plain_tagged_dense recorded (frames $before to $(frames) of 6000)"
      else
        echo "   $dir/$png: the page at $url (${size/,/ x }), taken as the run ended"
      fi
    else
      echo "   $png: Chromium failed; daq_monitor said: $(cat monitor.err)"
    fi
  done
  rm -rf "$profile"
  if running; then
    kill -TERM "$recorder"
    wait "$recorder" || true
    echo "   the run was then stopped (SIGTERM): $live holds its $(frames) whole frames, as the catalogue says"
  else
    wait "$recorder" || true
  fi
  kill -TERM "$monitor"
  wait "$monitor" || true
  rm -f rorc_receive monitor.err
  ln -s "$card" rorc_receive
else
  echo "   no Chromium (scripts/setup.sh installs it): no screenshot of the monitor page"
fi

echo "== made in $dir:"
for f in ./*.bin ./*.dro ./*.h5 ./*.png ./*.log; do
  case $f in ./resetsram.dro | ./frame.dro | ./adc.dro) continue ;; esac
  printf '   %10d  %s\n' "$(stat -c %s "$f")" "${f#./}"
done
echo "The pictures: $dir/raw_frame.png (one raw frame), $dir/rms0.png .. rms2.png (noise maps),"
echo "$dir/hot.png (the noise mask: hot pixels coloured by channel), $dir/monitor.png and"
echo "$dir/monitor-narrow.png (the monitor page, 1400 x 1000 and 800 x 600);"
echo "$dir/demo.h5, the files in HDF5 for h5py, HDFView and the NeXus tools (docs/export.md)."
echo "To watch a run live: $bin/daq_monitor $dir, then open the URL it prints."
echo "== the run catalogue ($dir/runs.sqlite; $bin/daq_run --show N tells run N in full):"
"$bin/daq_run" --list
