#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into tests/fuzz/corpus/<target>/.

Decoder inputs are a control byte and a dump (see harness.hpp): bits 0-1 the flavour (3: check
alone), bit 2 wait first, bit 3 expand run lines "!WORD COUNT [STEP [STYLE]]", bits 4-7 the n
of check. Map inputs are described in map_fuzz.cpp. Run it again after changing a seed; the
files are named after their content, so stale ones must be removed by hand.
"""
import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

TOLERANT, STRICT, TRIGGER, CHECK = 0, 1, 2, 3
WAIT, EXPAND = 4, 8


def n_index(n):
    return [0, 1, 2, 3, 5, 8, 16, 100, 2047, 2048, 2049, 5000, 100000, -1, -2**31, 2**31 - 1].index(n) << 4


def word(address, sample=0):
    return (address << 14 | sample & 0x3FFF) & 0xFFFFFFFF


def line(w):
    return "0x%08x\n" % w


FRAME = "!10000 149fc\n!0 4\n"  # addresses 4 to 84479, then 0 to 3: one whole frame

DECODER_SEEDS = {
    # Synchronisation right at the start, one whole frame, a second one broken by a jump.
    "frame": (TOLERANT | EXPAND, "0\n" + line(word(3)) + FRAME + "!10000 20\n!1c000 3\n"),
    # The same under the strict flavour, with a tagged word halfway through the second frame.
    "strict_tag": (STRICT | EXPAND, "0\n" + line(word(3)) + FRAME + "!10000 8\n" + line(word(12, 0x1ABC)) + "!34000 4\n"),
    # Trigger-tagged words, repeats and a header line inside a frame.
    "trigger": (TRIGGER | EXPAND, "#head\n0x0\n0x0000c000\n" + line(word(4, 0x1ABC)) + line(word(4, 0x1ABC))
                + "!14000 100 4001\n#mid\n0x00000000\n!418000 8\n!10000 149fc\n!0 4\n"),
    # A 2048-line preamble, then findfirst's first lines.
    "preamble": (TOLERANT | WAIT | EXPAND, "!0 800 1\n0x0000c000\n0x0000c001\n!10000 10 4000 1\n"),
    # Lines that findfirst and eat must pass over or take as repeats.
    "odd_lines": (TOLERANT, "#\n0x123\n0xc005\n0x10000\n0X14001\n0y\n0x\n0x14001\n\n x\nx\n0x1c000\n"),
    "unparsable": (STRICT, "0\n0xc000\n0X5\n0x\n0x10000\n0x14fff\n0x18000\n0xffffc000\n"),
    "negative": (TRIGGER, "0\n0x8000c000\n0xc000\n0x10000\n0xffffffff\n"),
    # Long lines: a 150-character header line whose 100th character is '0'.
    "long_header": (TOLERANT, "0\n0xc000\n" + "#" + "h" * 98 + "0" + "h" * 50 + "\n0x10000\n0x14000\n" + "0" * 120 + "\n"),
    # Other spellings of data lines: compact, upper-case digits, CRLF line ends, nine digits.
    "styles": (TOLERANT | EXPAND, "0\n0xc000\n!10000 6 4000 1\n!28000 6 4000 2\n!40000 6 4000 3\n0x0000058000\n0x5c000zz\n"),
    # Whole frames in the other spellings (STYLE: 1 minimal, 4 upper, 5 mixed, its choices drawn
    # from the bits above the low three; 7 widths cycling in either case), a nine-digit run, and
    # findfirst over words of one to four digits.
    "frame_minimal": (TOLERANT | EXPAND, "0\n0xc000\n!10000 149fc 4000 1\n!0 4 4000 1\n!10000 20 4000 1\n!1c000 3\n"),
    "frame_mixed": (STRICT | EXPAND, "0\n0xc000\n!10000 149fc 4000 2a5\n!0 4 4000 5\n!10000 30 4000 d\n0xC000\n"),
    "frame_upper": (TRIGGER | EXPAND, "0\n0xC000\n!10000 3e4 4000 4\n!FA1ABC 1 0 4\n!FA4000 14617 4000 4\n!0 4 4000 4\n"),
    "widths": (TOLERANT | EXPAND, "0\n0xc000\n!10000 40 4000 7\n!110000 10 4000 6\n!150000 20 4000 7\n"),
    "short_words": (TOLERANT | EXPAND, "#\n0x0\n!0 40 1 7\n!0 40 3ff 1\n!c000 1 0 1\n!10000 8 4000 1\n"),
    # A last line without a line feed.
    "no_lf": (STRICT, "0\n0x0000c000\n0x00010000\n0x00014000"),
    # check on the example dump, and on wrapping words.
    "check": (CHECK | n_index(5), "#\n0x0\n0x1\n0x3\n0x4\n"),
    "check_wrap": (CHECK | n_index(100), "0xffffffff\n0x0\n0x0\n0x2\n#\n0x9\n0xa\n0xX\n0xc\n"),
}


def f32(*values):
    return b"".join(struct.pack("<f", v) for v in values)


def map_kinds(k0, k1, k2):
    return k0 << 2 | k1 << 4 | k2 << 6


MAP_SEEDS = {
    # pop on short maps, whole and with a partial last value.
    "pop_short": bytes([0]) + f32(1.0, -2.5, float("inf")) + b"\x01\x02",
    # pop on a map of 337920 + 1 bytes, repeated from a pattern.
    "pop_long": bytes([2, 65]) + f32(0.25, float("nan"), 1e-40),
    # The whole program on three complete maps.
    "mask": bytes([1]) + b"1.5\n" + f32(1.5, 1.5000001, 3.0, float("nan"), -1.0, 2.0, 0.5),
    # A longer map, a word for the threshold, a negative threshold.
    "mask_long": bytes([1 | map_kinds(0, 1, 0)]) + b"  2e0xyz\n" + f32(2.0, 2.5, 0.0),
    "mask_word": bytes([1]) + b"noise\n" + f32(0.0, 1.0, -0.0),
    # A short map and a missing one; no threshold at all.
    "mask_short": bytes([1 | map_kinds(0, 2, 0)]) + b"1\n" + f32(5.0),
    "mask_missing": bytes([1 | map_kinds(3, 0, 0)]) + b"1\n" + f32(5.0),
    "no_argument": bytes([3]) + b"\n" + f32(5.0),
}


def write(target, name, content):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    digest = hashlib.sha1(content).hexdigest()[:12]
    with open(os.path.join(directory, "%s-%s" % (name, digest)), "wb") as f:
        f.write(content)


def main():
    for name, (control, dump) in DECODER_SEEDS.items():
        content = bytes([control]) + dump.encode("latin-1")
        write("fuzz_decode", name, content)
        write("fuzz_differential", name, content)
    for name, content in MAP_SEEDS.items():
        write("fuzz_map", name, content)


if __name__ == "__main__":
    main()
