#!/usr/bin/python3
"""Checks a summary that daq_run printed (--summarize --json) against numpy's reading of its file.

usage: check_summary.py plant FILE FRAMES
       check_summary.py check FILE SUMMARY.json [REFERENCE_FILE]
       check_summary.py report REPORT.html IMAGES TEXT...

plant writes a dense raw file of FRAMES frames with planted figures: pedestal 1000 + p % 97 at
pixel p, gaussian noise of sigma 3, the pixels HOT of sigma 60 and the pixels DEAD that never
move (printed, one line each: "hot P", "dead P").

check reads FILE (dense frames: 16-bit little-endian samples, slot s holding pixel (s + 4) mod
84480; the ADC value in bits 11..0, the tag in bits 13..12) and recomputes every figure of the
summary: the pedestal and noise by pixel and their medians, the hot and dead pixels, the tags,
the histogram's entries and the hits at k of the documented rule. With REFERENCE_FILE, the
comparison's pedestal shift and noise ratio too. Prints what differs and exits 1.

report parses an HTML report with Python's parser, decodes each inline PNG (its chunks, their
CRCs, the inflated rows' size against its width and height) and checks that it has IMAGES of them
and that each TEXT is in its text.
"""
import base64
import html.parser
import json
import struct
import sys
import zlib

import numpy as np

PIXELS = 84480
HOT = [5, 777, 40000, 84479]
DEAD = [123, 50001]
failures = []


def fail(what):
    failures.append(what)


def near(what, got, want, tol):
    if got is None or not abs(got - want) <= tol:
        fail(f"{what}: {got} where numpy reads {want} (within {tol})")


def by_pixel(frames):
    """Frames by slot to frames by pixel."""
    out = np.empty_like(frames)
    out[:, (np.arange(PIXELS) + 4) % PIXELS] = frames
    return out


def read_dense(path):
    raw = np.fromfile(path, dtype="<i2")
    frames = raw[: raw.size // PIXELS * PIXELS].reshape(-1, PIXELS).astype(np.int32)
    stored = frames & 0x3FFF
    return by_pixel(stored & 0xFFF), by_pixel(stored >> 12)


def upper_median(values):
    v = np.sort(values.astype(np.float32))
    return float(v[v.size // 2])


def checkpoint(n):
    return n <= 64 or n in (128, 256, 512) or n % 1024 == 0


def hits(values, k):
    """The hits at k: frame n (from 8) against the mean of frames 0..n-1 and the common noise (the
    upper median pixel's RMS) of frames 0..c-1, c the last checkpoint at or before n."""
    n_frames = values.shape[0]
    total = np.zeros(PIXELS, dtype=np.int64)
    v = values.astype(np.float64)
    sums = np.cumsum(v, axis=0)
    squares = np.cumsum(v * v, axis=0)
    noise = 0.0
    for n in range(1, n_frames):
        if checkpoint(n) and n >= 2:
            mean = sums[n - 1] / n
            noise = upper_median(np.sqrt(np.maximum(squares[n - 1] / n - mean * mean, 0)))
        if n < 8:
            continue
        pedestal = sums[n - 1] / n
        total += np.abs(v[n] - pedestal) > k * noise
    return total


def plant(path, frames):
    rng = np.random.default_rng(7)
    p = np.arange(PIXELS)
    sigma = np.full(PIXELS, 3.0)
    sigma[HOT] = 60.0
    sigma[DEAD] = 0.0
    values = 1000 + p % 97 + rng.normal(0, 1, (frames, PIXELS)) * sigma
    values = np.clip(np.rint(values), 0, 4095).astype("<i2")
    slots = values[:, (np.arange(PIXELS) + 4) % PIXELS]
    slots.tofile(path)
    for h in HOT:
        print("hot", h)
    for d in DEAD:
        print("dead", d)


def check(path, summary_path, reference_path=None):
    with open(summary_path) as f:
        s = json.loads(f.readline())
    values, tags = read_dense(path)
    n = values.shape[0]
    pedestal = values.mean(axis=0)
    noise = values.std(axis=0)
    if s["frames"]["count"] != n:
        fail(f"frames: {s['frames']['count']} where the file holds {n}")
    near("pedestal median", s["pedestal"]["median"], np.median(pedestal), 0.05)
    near("pedestal p16", s["pedestal"]["p16"], np.quantile(pedestal, 0.16), 0.05)
    near("noise median", s["noise"]["median"], np.median(noise), 0.01)
    near("noise MAD", s["noise"]["mad"], np.median(np.abs(noise - np.median(noise))), 0.01)
    common = upper_median(noise)
    hot = sorted(np.nonzero(noise > s["hot"]["factor"] * common)[0].tolist())
    dead = sorted(np.nonzero(noise < s["dead"]["factor"] * common)[0].tolist())
    if s["hot"]["pixels"] != hot:
        fail(f"hot pixels {s['hot']['pixels']} where numpy finds {hot}")
    if s["dead"]["pixels"] != dead:
        fail(f"dead pixels {s['dead']['pixels']} where numpy finds {dead}")
    want_tags = [int((tags == t).sum()) for t in range(4)]
    if s["tags"] != want_tags:
        fail(f"tags {s['tags']} where numpy counts {want_tags}")
    if s["tagged_pixels"] != int((tags != 0).any(axis=0).sum()):
        fail(f"tagged pixels {s['tagged_pixels']}")
    if s["histogram"]["entries"] != values.size:
        fail(f"histogram entries {s['histogram']['entries']} of {values.size} values")
    h = hits(values, s["hits"]["k"])
    if s["hits"]["count"] != int(h.sum()) or s["hits"]["pixels"] != int((h > 0).sum()):
        fail(f"hits {s['hits']['count']} in {s['hits']['pixels']} pixels where numpy counts {int(h.sum())} in "
             f"{int((h > 0).sum())}")
    if reference_path:
        ref_values, _ = read_dense(reference_path)
        c = [c for c in s["comparisons"] if c["against"] == "reference"]
        if not c:
            fail("no comparison with the reference")
        else:
            shift = pedestal - ref_values.mean(axis=0)
            ref_noise = ref_values.std(axis=0)
            ratio = noise[ref_noise > 0] / ref_noise[ref_noise > 0]
            near("pedestal shift median", c[0]["pedestal_shift"]["median"], np.median(shift), 0.05)
            near("noise ratio median", c[0]["noise_ratio"]["median"], np.median(ratio), 0.002)


class Report(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.images = []
        self.text = []

    def handle_starttag(self, tag, attrs):
        src = dict(attrs).get("src", "")
        if tag == "img" and src.startswith("data:image/png;base64,"):
            self.images.append(base64.b64decode(src.split(",", 1)[1], validate=True))

    def handle_data(self, data):
        self.text.append(data)


def decode_png(png):
    """The width and height of an 8-bit RGB PNG, its chunks and rows checked."""
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("no PNG signature")
    at, idat, size = 8, b"", None
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        data = png[at + 8:at + 8 + length]
        if zlib.crc32(kind + data) != struct.unpack(">I", png[at + 8 + length:at + 12 + length])[0]:
            raise ValueError(f"bad CRC in {kind}")
        if kind == b"IHDR":
            size = struct.unpack(">II", data[:8])
            if data[8:10] != b"\x08\x02":
                raise ValueError("not 8-bit RGB")
        elif kind == b"IDAT":
            idat += data
        at += 12 + length
    width, height = size
    if len(zlib.decompress(idat)) != height * (1 + 3 * width):
        raise ValueError("rows of another size")
    return width, height


def check_report(path, images, texts):
    parser = Report()
    with open(path, encoding="utf-8") as f:
        parser.feed(f.read())
    if len(parser.images) != images:
        fail(f"{len(parser.images)} pictures where {images} are due")
    for i, png in enumerate(parser.images):
        try:
            width, height = decode_png(png)
            if width < 100 or height < 50:
                fail(f"picture {i}: {width} x {height}")
        except (ValueError, zlib.error, struct.error, TypeError) as e:
            fail(f"picture {i}: {e}")
    text = " ".join(parser.text)
    for t in texts:
        if t not in text:
            fail(f"no {t!r} in the report's text")


if __name__ == "__main__":
    if sys.argv[1] == "plant":
        plant(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "report":
        check_report(sys.argv[2], int(sys.argv[3]), sys.argv[4:])
    else:
        check(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None)
    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)
