#!/usr/bin/python3
"""Reads an HDF5 file that frame_export wrote with h5py and checks it against its sources.

usage: check_export.py OUT.h5 TABLE

TABLE holds one line per entry, fields separated by tabs:
    ENTRY KIND SOURCE ITEMS FIRST STATE EXPECTED
ENTRY the group name (entry_0), KIND frame_info's kind name, SOURCE the input file, ITEMS the
frames (burst files: events; maps and masks: noisy pixels or values) the entry must hold, FIRST
the first frame (event) exported, STATE whole or damaged, EXPECTED a file of the expected signal
by pixel as raw little-endian values (int16 frames, float32 maps, uint8 flags), or "-".

Each source is read here on its own, with numpy and the documented layout of its kind, and the
entry must hold exactly that, by pixel (position p is pixel p; slot s holds pixel (s + 4) mod
84480). Prints what differs and exits 1; exits 0 when every entry matches.
"""
import sys

import h5py
import numpy as np

PIXELS = 84480
TEXT_FRAME = 7 + 11 * PIXELS          # "marker\n" and 84480 lines "0x%08lx\n"
SPARSE_SAMPLES = PIXELS // 10 * 2
SEPARATOR = 11                         # "cccccccccc\n"
FILL = -32768

failures = []


def fail(entry, what):
    failures.append(f"{entry}: {what}")


def text(value):
    return value.decode() if isinstance(value, bytes) else str(value)


def text_frame(raw, offset):
    """The slots of the text frame at offset: the 32-bit patterns of its hex lines as signed."""
    block = np.frombuffer(raw, dtype=np.uint8, count=11 * PIXELS, offset=offset + 7).reshape(PIXELS, 11)
    digits = block[:, 2:10].astype(np.uint32)
    digits = np.where(digits >= ord("a"), digits - ord("a") + 10, digits - ord("0"))
    value = np.zeros(PIXELS, dtype=np.uint32)
    for d in range(8):
        value = (value << np.uint32(4)) | digits[:, d]
    return value.view(np.int32)


def sparse_slots(samples):
    """A frame's 84480 slots from its 16896 stored samples; the others hold FILL."""
    slots = np.full(PIXELS, FILL, dtype=np.int32)
    slots[0::10] = samples[0::2]
    slots[1::10] = samples[1::2]
    return slots


def source_frames(kind, raw, first, items):
    """Frames first .. first + items of the source (burst files: events), as slots."""
    out = []
    for i in range(first, first + items):
        if kind in ("dense", "noise-scan"):
            out.append(np.frombuffer(raw, "<i2", PIXELS, i * 2 * PIXELS).astype(np.int32))
        elif kind == "sparse":
            out.append(sparse_slots(np.frombuffer(raw, "<i2", SPARSE_SAMPLES, i * 2 * SPARSE_SAMPLES)))
        elif kind == "text":
            out.append(text_frame(raw, i * TEXT_FRAME))
        elif kind == "burst-text":
            base = i * (SEPARATOR + 5 * TEXT_FRAME)
            assert raw[base:base + SEPARATOR] == b"cccccccccc\n"
            out.append(np.stack([text_frame(raw, base + SEPARATOR + f * TEXT_FRAME) for f in range(5)]))
        elif kind == "burst-sparse":
            base = i * 5 * 2 * SPARSE_SAMPLES
            out.append(np.stack([sparse_slots(np.frombuffer(raw, "<i2", SPARSE_SAMPLES, base + f * 2 * SPARSE_SAMPLES))
                                 for f in range(5)]))
    shape = (0, 5, PIXELS) if kind.startswith("burst") else (0, PIXELS)
    return np.stack(out) if out else np.zeros(shape, dtype=np.int32)


def by_pixel(slots):
    return np.roll(slots, 4, axis=-1)


def check_nexus(f, entry, signal_name):
    g = f[entry]
    if text(g.attrs.get("NX_class")) != "NXentry":
        fail(entry, f"NX_class {g.attrs.get('NX_class')!r}, not NXentry")
    data = g["data"]
    if text(data.attrs.get("NX_class")) != "NXdata":
        fail(entry, "data is no NXdata")
    if text(data.attrs.get("signal")) != signal_name:
        fail(entry, f"signal {data.attrs.get('signal')!r}, not {signal_name}")
    if not np.array_equal(data["pixel"][:], np.arange(PIXELS)):
        fail(entry, "the pixel axis is not 0 to 84479")
    return g, data


def check_frames(f, entry, kind, source, items, first, expected):
    g, data = check_nexus(f, entry, "frames")
    frames = data["frames"]
    burst = kind.startswith("burst")
    shape = (items, 5, PIXELS) if burst else (items, PIXELS)
    if frames.shape != shape or frames.dtype != np.int16:
        fail(entry, f"frames are {frames.dtype} {frames.shape}, not int16 {shape}")
        return
    if frames.chunks != (1, 1, PIXELS) if burst else frames.chunks != (1, PIXELS):
        fail(entry, f"chunks {frames.chunks}, not one frame")
    got = frames[...].astype(np.int32)
    with open(source, "rb") as s:
        raw = s.read()
    slots = source_frames(kind, raw, first, items)
    want = by_pixel(slots)
    if not np.array_equal(got, want):
        where = np.argwhere(got != want)[0]
        fail(entry, f"frames differ from the source first at {tuple(where)}: {got[tuple(where)]} vs {want[tuple(where)]}")
    if expected is not None and not np.array_equal(got, np.fromfile(expected, "<i2").astype(np.int32).reshape(shape)):
        fail(entry, "frames differ from the reference decoding")
    if kind in ("sparse", "burst-sparse"):
        stored = data["stored"][:]
        if stored.dtype != np.bool_ or not np.array_equal(stored, by_pixel(np.arange(PIXELS) % 10 < 2)):
            fail(entry, "stored is not the pixels of slots 0 and 1 modulo 10")
        if int(frames.attrs.get("fill_value", 0)) != FILL:
            fail(entry, "fill_value is not -32768")
    g_items = int(g.attrs["events" if burst else "frames"])
    if g_items != items or int(g.attrs["first_event" if burst else "first_frame"]) != first:
        fail(entry, f"the attributes say {g_items} items from {g.attrs.get('first_frame')}")
    if burst:
        trigger = g["trigger"][:]
        stored_slots = slots if kind == "burst-text" else np.where(slots == FILL, 0, slots)
        want_trigger = (((stored_slots.astype(np.uint32) >> 12) & 3) == 1).any(axis=-1).astype(np.uint8)
        if trigger.shape != (items, 5) or not np.array_equal(trigger, want_trigger):
            fail(entry, f"trigger {trigger.tolist()}, expected {want_trigger.tolist()}")


def check_map(f, entry, source, items, expected):
    g, data = check_nexus(f, entry, "noise")
    noise = data["noise"][:]
    values = np.fromfile(source, "<f4", count=PIXELS)
    want = np.full(PIXELS, np.nan, dtype=np.float32)
    want[: len(values)] = values
    if noise.dtype != np.float32 or not np.array_equal(noise, want, equal_nan=True):
        fail(entry, "the map differs from the source")
    if expected is not None and not np.array_equal(noise, np.fromfile(expected, "<f4"), equal_nan=True):
        fail(entry, "the map differs from the reference")
    if int(g.attrs["values"]) != items:
        fail(entry, f"values {g.attrs['values']}, expected {items}")


def check_mask(f, entry, source, items, expected):
    g, data = check_nexus(f, entry, "flags")
    words = []
    with open(source) as s:
        for line in s.read().split("\n")[:items]:
            words.append(int(line, 16))
    words = np.array(words, dtype=np.int64)
    flags = np.zeros(PIXELS, dtype=np.uint8)
    flags[words >> 8] = words & 7
    if not np.array_equal(data["flags"][:], flags):
        fail(entry, "flags differ from the source")
    for c in range(3):
        m = data[f"channel_{c}"][:]
        if m.dtype != np.bool_ or not np.array_equal(m, (flags & (4 >> c)) != 0):
            fail(entry, f"channel_{c} differs from the source")
    table = g["noisy_pixels"][:]
    if not np.array_equal(table["pixel"], words >> 8):
        fail(entry, "the table's pixels differ from the source")
    for c in range(3):
        if not np.array_equal(table[f"channel_{c}"], (words & (4 >> c)) != 0):
            fail(entry, f"the table's channel_{c} differs")
    if expected is not None and not np.array_equal(data["flags"][:], np.fromfile(expected, np.uint8)):
        fail(entry, "flags differ from the reference")


def main():
    out, table = sys.argv[1], sys.argv[2]
    with h5py.File(out, "r") as f:
        if text(f.attrs.get("NX_class")) != "NXroot" or text(f.attrs.get("default")) != "entry_0":
            fail("/", "the root is no NXroot with default entry_0")
        entries = 0
        for line in open(table):
            entry, kind, source, items, first, state, expected = line.rstrip("\n").split("\t")
            items, first = int(items), int(first)
            expected = None if expected == "-" else expected
            entries += 1
            if entry not in f:
                fail(entry, "missing")
                continue
            if text(f[entry].attrs.get("kind")) != kind or text(f[entry].attrs.get("state")) != state:
                fail(entry, f"kind {f[entry].attrs.get('kind')!r}, state {f[entry].attrs.get('state')!r}")
            if kind == "map":
                check_map(f, entry, source, items, expected)
            elif kind == "mask":
                check_mask(f, entry, source, items, expected)
            else:
                check_frames(f, entry, kind, source, items, first, expected)
        if len([k for k in f.keys() if k.startswith("entry_")]) != entries:
            fail("/", f"{len(f.keys())} entries, expected {entries}")
    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
