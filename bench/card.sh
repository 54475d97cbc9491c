# Sourced by the benchmark scripts. bench_card BIN DIR FRAMES lays out DIR as a card that hands
# out one dump of FRAMES frames at every acquisition (the emulated card with keep_dump = 1, or,
# in a build without the emulator, a receive utility that links a dump made by bench_make_dump
# into place as kvz.dro, which the recorders remove before each call), changes into DIR, sets
# card_source to what makes the dumps and defines make_dump SPELLING, which makes the dump that
# every acquisition hands out, with its words spelled SPELLING, as the file named by card_dump.
# It leaves no kvz.dro: the recorders keep a kvz.dro that no run of theirs received. The caller
# defines die.
bench_card() {
  card_bin=$1
  card_frames=$3
  if [[ -x $card_bin/daq_workdir && -x $card_bin/emulator/rorc_receive ]]; then
    "$card_bin/daq_workdir" "$2" >/dev/null
    cd "$2"
    sed -i -e "s/^bursts = .*/bursts = $card_frames/" -e 's/^keep_dump = .*/keep_dump = 1/' emulator.conf
    if ! grep -q "^bursts = $card_frames\$" emulator.conf || ! grep -q '^keep_dump = 1$' emulator.conf ||
      ! grep -q '^word_spelling = ' emulator.conf; then
      die "emulator.conf has no bursts, keep_dump or word_spelling setting"
    fi
    card_source="the emulator"
    card_dump=emulator.kept
    make_dump() {
      sed -i "s/^word_spelling = .*/word_spelling = $1/" emulator.conf
      rm -f kvz.dro emulator.kept
      ./rorc_receive -k kvz.dro >/dev/null
      rm -f kvz.dro
    }
  else
    [[ -x $card_bin/bench/bench_make_dump ]] || die "no emulator and no $card_bin/bench/bench_make_dump"
    mkdir "$2"
    cd "$2"
    printf '#!/bin/sh\n[ -e kvz.dro ] || ln kept.dro kvz.dro\n' >rorc_receive
    chmod +x rorc_receive
    card_source="bench_make_dump (no emulator in this build)"
    card_dump=kept.dro
    make_dump() {
      rm -f kvz.dro
      "$card_bin/bench/bench_make_dump" "$card_frames" "$1" >kept.dro
    }
  fi
}
