#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into tests/fuzz/corpus/<target>/.

Decoder inputs are a control byte and a dump (see harness.hpp): bits 0-1 the flavour (3: check
alone), bit 2 wait first, bit 3 expand run lines "!WORD COUNT [STEP [STYLE]]", bits 4-7 the n
of check. Map inputs are described in map_fuzz.cpp, file inputs in formats_fuzz.cpp, request
inputs in request_fuzz.cpp. Run it again after changing a seed; the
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


TEXT, SPARSE, DENSE, BURST_TEXT, BURST_SPARSE, NOISE_SCAN, MAP, MASK = range(8)
EXPAND_FILE, HOLE = 8, 16
FRAME_TEXT = "marker\n!14a00 0 1\n"  # a whole text frame: marker, then 84480 sample lines


def length(n):
    """Bytes 1 and 2 of an expanded binary input: a file of 8 * n bytes (a map's: around its size)."""
    return bytes([n & 0xFF, n >> 8 & 0xFF])


FORMATS_SEEDS = {
    # Text: whole frames, a bad sample line, a cut last line, a hole behind two frames.
    "text": bytes([TEXT | EXPAND_FILE]) + (FRAME_TEXT * 2).encode(),
    "text_bad_line": bytes([TEXT | EXPAND_FILE]) + (FRAME_TEXT + "marker\n!10 0 1\n0x0000000G\n!5 0 1\n").encode(),
    "text_cut": bytes([TEXT | EXPAND_FILE]) + (FRAME_TEXT + "marker\n!3 7 1\n0x0000").encode(),
    "text_hole": bytes([TEXT | EXPAND_FILE | HOLE]) + (FRAME_TEXT * 2 + "marker\n!20 0 1\n").encode(),
    "text_raw": bytes([TEXT]) + b"marker\n0x00000001\n0x0000000\n\r\n",
    # Burst text: a whole event, then one that ends early; a hole inside an event.
    "burst_text": bytes([BURST_TEXT | EXPAND_FILE]) + ("cccccccccc\n" + FRAME_TEXT * 5 + "cccccccccc\n" + FRAME_TEXT).encode(),
    "burst_text_hole": bytes([BURST_TEXT | EXPAND_FILE | HOLE]) + ("cccccccccc\n" + FRAME_TEXT * 2).encode(),
    "burst_text_short": bytes([BURST_TEXT | EXPAND_FILE]) + ("cccccccccc\n" + FRAME_TEXT * 2 + "cccccccccc\n").encode(),
    # Binary frames: two sparse frames and a piece, dense frames and a piece, burst sparse events
    # and a part, a cut noise scan frame.
    "sparse": bytes([SPARSE | EXPAND_FILE]) + length(2 * 33792 // 8 + 3) + b"\x01\x80\xff\x7f\x00",
    "dense": bytes([DENSE | EXPAND_FILE]) + length(2 * 168960 // 8) + b"\x10\x20\x30",
    "dense_piece": bytes([DENSE | EXPAND_FILE]) + length(168960 // 8 + 1) + b"\xab",
    "burst_sparse": bytes([BURST_SPARSE | EXPAND_FILE]) + length(168960 // 8 + 2 * 33792 // 8) + b"\x05\x10",
    "noise_scan": bytes([NOISE_SCAN]) + bytes(range(200)),
    # Maps: exact, short, longer; masks: well-formed, out of order, bits outside, no flag.
    "map": bytes([MAP | EXPAND_FILE]) + length(4096) + b"\x00\x00\x80\x3f",
    "map_short": bytes([MAP | EXPAND_FILE]) + length(100) + b"\x00\x00\xc0\x7f",
    "map_long": bytes([MAP | EXPAND_FILE]) + length(5000) + b"\x01\x02\x03",
    "mask": bytes([MASK | EXPAND_FILE]) + b"!50 104 100\n0x00004201\n0x00014a02\n",
    "mask_order": bytes([MASK]) + b"0x00000104\n0x00000207\n0x00000105\n",
    "mask_bits": bytes([MASK]) + b"0x00000108\n",
    "mask_flags": bytes([MASK]) + b"0x00000100\n",
    "mask_cut": bytes([MASK]) + b"0x00000104\n0x0000020",
}

SMALL = 64  # the request target's small limits
POSTS = 128  # POST taken as a monitor with run control takes it

REQUEST_SEEDS = {
    "samples": bytes([0]) + b"GET /api/samples?name=a_raw_d_3.bin&view=noise&frame=2&order=pixel&k=5 HTTP/1.1\r\n"
    b"Host: 127.0.0.1:8080\r\nRange: bytes=0-,0-,0-\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n",
    "pieces": bytes([5]) + b"\r\n\r\nHEAD / HTTP/1.0\nHost: [::1]:80\nIf-Range: x\nrange : bytes=1-2\n\n",
    "body": bytes([1]) + b"POST /api/files HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
    "no_body": bytes([7]) + b"GET /api/files HTTP/1.1\r\nContent-Length: 000\r\nHost: [0:0::1]:8080\r\n\r\n",
    "chunked": bytes([2]) + b"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "long_line": bytes([SMALL | 3]) + b"GET /" + b"a" * 200 + b" HTTP/1.1\r\n\r\n",
    "big_head": bytes([SMALL | 9]) + b"GET / HTTP/1.1\r\n" + b"X-Filler: " + b"b" * 100 + b"\r\n" * 6 + b"\r\n",
    "names": bytes([0]) + b"GET /api/status?name=caf%C3%A9%FF%2B%25+x%00&name=b&after=-1&frame=0x10 HTTP/1.1\r\n"
    b"Host: LOCALHOST:0080\r\n\r\n",
    "picture": bytes([11]) + b"GET /api/picture?name=%E0%A4%A&range=set&min=1e308&max=nan HTTP/1.1\r\nHost: 192.0.2.1\r\n\r\n",
    "line_ends": bytes([13]) + b"GET / HTTP/1.1\r\nX: a\n\r\n",
    "not_http": bytes([0]) + b"GARBAGE\r\n\r\n",
    # A request line that begins with a blank: the front took it as a GET, the server as none.
    "blank_method": bytes([0]) + b" GET /api/files HTTP/1.1\r\nHost: x\r\n\r\n",
    # A blank before a header's colon: the front did not see the length, the server would.
    "blank_colon": bytes([0]) + b"GET /api/files HTTP/1.1\r\nContent-Length :5\r\nX: a\r\n c\r\n\r\n",
    "cr_in_name": bytes([0]) + b"GET /api/files HTTP/1.1\r\nContent-Length\r: 5\r\n\r\n",
    # Run control's POSTs: a body whole and in pieces, a second request after it, one too long,
    # one elsewhere, two lengths.
    "post": bytes([POSTS | 5]) + b"POST /api/control/start HTTP/1.1\r\nHost: x\r\nContent-Length: 19\r\n\r\n"
    b'{"program":"noise"}GET / HTTP/1.1\r\n\r\n',
    "post_cut": bytes([POSTS | 3]) + b"POST /api/control/stop HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}",
    "post_large": bytes([POSTS]) + b"POST /api/control/config HTTP/1.1\r\nContent-Length: 65\r\n\r\n" + b"x" * 65,
    "post_elsewhere": bytes([POSTS]) + b"POST /api/files HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
    "post_lengths": bytes([POSTS]) + b"POST /api/control/stop HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
    # The changes of every monitor: POSTs without a body, one with a body, one to a path beside.
    "change": bytes([3]) + b"POST /api/acknowledge?id=12 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
    b"Origin: http://127.0.0.1:8080\r\nContent-Length: 0\r\n\r\n",
    "change_body": bytes([0]) + b"POST /api/reference?name=a_raw_d_3.bin HTTP/1.1\r\nContent-Length: 4\r\n\r\nname",
    "change_beside": bytes([0]) + b"POST /api/reference/x HTTP/1.1\r\nHost: x\r\n\r\n",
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
    for name, content in FORMATS_SEEDS.items():
        write("fuzz_formats", name, content)
    for name, content in REQUEST_SEEDS.items():
        write("fuzz_request", name, content)


if __name__ == "__main__":
    main()
