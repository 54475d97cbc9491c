#!/usr/bin/python3
"""Reads an HDF5 file that frame_export wrote with h5py and checks it against its sources.

usage: check_export.py OUT.h5 TABLE

TABLE holds one line per entry, fields separated by tabs:
    ENTRY KIND SOURCE ITEMS FIRST STATE EXPECTED [GEOMETRY]
ENTRY the group name (entry_0), KIND frame_info's kind name, SOURCE the input file, ITEMS the
frames (burst files: events; maps and masks: noisy pixels or values) the entry must hold, FIRST
the first frame (event) exported, STATE whole or damaged, EXPECTED a file of the expected signal
by pixel as raw little-endian values (int16 frames, float32 maps, uint8 flags), or "-",
GEOMETRY the geometry file the entry is shown in (its keys rows, columns, order, flip_rows,
flip_columns), or "-" (or nothing) for the default.

Each source is read here on its own, with numpy and the documented layout of its kind, and the
entry must hold exactly that, by pixel (position p is pixel p; slot s holds pixel (s + 4) mod
84480); its images in the sensor's geometry (the stack, the mean frame, a map's or a mask's
image) must hold at row r, column c the value of the pixel at (r, c), and every numeric dataset
its units. Prints what differs and exits 1; exits 0 when every entry matches.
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


def geometry_of(geometry_file):
    """The pixel at each row and column, (rows, columns), of a geometry file's order and flips,
    written here from its documented keys; the default for "-"."""
    keys = {"rows": "264", "columns": "320", "order": "rows", "flip_rows": "0", "flip_columns": "0"}
    if geometry_file and geometry_file != "-":
        for line in open(geometry_file):
            line = line.split("#")[0].strip()
            if line:
                k, v = (x.strip() for x in line.split("=", 1))
                keys[k] = v
    rows, columns = int(keys["rows"]), int(keys["columns"])
    r, c = np.meshgrid(np.arange(rows), np.arange(columns), indexing="ij")
    if keys["flip_rows"] == "1":
        r = rows - 1 - r
    if keys["flip_columns"] == "1":
        c = columns - 1 - c
    return c * rows + r if keys["order"] == "columns" else r * columns + c


def check_units(entry, g):
    """Every numeric dataset of the entry carries units."""
    missing = []

    def visit(name, obj):
        if isinstance(obj, h5py.Dataset) and obj.dtype.kind in "iufb" and "units" not in obj.attrs:
            missing.append(name)
        if isinstance(obj, h5py.Dataset) and obj.dtype.kind == "V" and "units" not in obj.attrs:
            missing.append(name)
    g.visititems(visit)
    if missing:
        fail(entry, f"datasets without units: {missing}")


def check_entry_views(f, entry, pixel_map):
    """What every entry holds for a viewer: the detector's geometry, the entry's title and times,
    a default that leads to an image."""
    g = f[entry]
    det = g.get("instrument/detector")
    if det is None or text(det.attrs.get("NX_class")) != "NXdetector":
        fail(entry, "no instrument/detector")
        return None
    pix = det["geometry/pixel"][:]
    if not np.array_equal(pix, pixel_map):
        fail(entry, f"the detector's pixel map differs from the geometry's (first place {np.argwhere(pix != pixel_map)[:1].tolist()})")
    if int(det["geometry"].attrs["rows"]) != pixel_map.shape[0] or int(det["geometry"].attrs["columns"]) != pixel_map.shape[1]:
        fail(entry, "the geometry's rows and columns")
    for field in ("title", "start_time"):
        if field not in g:
            fail(entry, f"no {field}")
    default = g.get(text(g.attrs.get("default")))
    if default is None or text(default.attrs.get("NX_class")) != "NXdata":
        fail(entry, f"the default {g.attrs.get('default')!r} is no NXdata")
    elif default[text(default.attrs["signal"])].shape != pixel_map.shape:
        fail(entry, f"the default plot is {default[text(default.attrs['signal'])].shape}, not an image")
    check_units(entry, g)
    return pix


def check_image(entry, g, name, by_pixel_values, pix):
    """A map's or a mask's image: the value of the pixel at each place."""
    image = g["image"]
    got = image[name][:]
    if text(image.attrs.get("signal")) != name or not np.array_equal(got, by_pixel_values[pix], equal_nan=True):
        fail(entry, f"the image of {name} is not the values at the geometry's pixels")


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


def check_frames(f, entry, kind, source, items, first, expected, pixel_map):
    g, data = check_nexus(f, entry, "frames")
    pix = check_entry_views(f, entry, pixel_map)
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
    if pix is not None:
        check_stack(entry, g, kind, got, pix)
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


def check_stack(entry, g, kind, got, pix):
    """The stack in the sensor's geometry holds at [frame, r, c] the pixel pix[r, c] of the
    by-pixel frames (NaN where a sparse file stores nothing); the mean frame is their mean."""
    sparse = kind in ("sparse", "burst-sparse")
    stored = np.ones(PIXELS, dtype=bool) if not sparse else by_pixel(np.arange(PIXELS) % 10 < 2)
    want = got[..., pix].astype(np.float64)
    if sparse:
        want[..., ~stored[pix]] = np.nan
    stack = g["image/frames"]
    if stack.dtype != (np.float32 if sparse else np.int16) or stack.shape != want.shape:
        fail(entry, f"the stack is {stack.dtype} {stack.shape}, expected {want.shape}")
        return
    have = stack[...].astype(np.float64)
    if not np.array_equal(have, want, equal_nan=True):
        where = tuple(np.argwhere(~((have == want) | (np.isnan(have) & np.isnan(want))))[0])
        fail(entry, f"the stack differs at {where}: {have[where]} vs {want[where]}")
    axes = [text(a) for a in g["image"].attrs["axes"]]
    if axes[-2:] != ["row", "column"]:
        fail(entry, f"the stack's axes {axes}")
    frames = got.reshape(-1, PIXELS).astype(np.float64)
    mean = frames.mean(axis=0) if len(frames) else np.full(PIXELS, np.nan)
    mean[~stored] = np.nan
    if not np.allclose(g["mean/mean"][:], mean[pix], rtol=1e-6, atol=1e-3, equal_nan=True):
        fail(entry, "the mean frame is not the frames' mean at the geometry's pixels")


def check_map(f, entry, source, items, expected, pixel_map):
    g, data = check_nexus(f, entry, "noise")
    pix = check_entry_views(f, entry, pixel_map)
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
    if pix is not None:
        check_image(entry, g, "noise", noise, pix)


def check_mask(f, entry, source, items, expected, pixel_map):
    g, data = check_nexus(f, entry, "flags")
    pix = check_entry_views(f, entry, pixel_map)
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
    if pix is not None:
        check_image(entry, g, "flags", flags, pix)


def main():
    out, table = sys.argv[1], sys.argv[2]
    with h5py.File(out, "r") as f:
        if text(f.attrs.get("NX_class")) != "NXroot" or text(f.attrs.get("default")) != "entry_0":
            fail("/", "the root is no NXroot with default entry_0")
        entries = 0
        for line in open(table):
            fields = line.rstrip("\n").split("\t")
            entry, kind, source, items, first, state, expected = fields[:7]
            pixel_map = geometry_of(fields[7] if len(fields) > 7 else "-")
            items, first = int(items), int(first)
            expected = None if expected == "-" else expected
            entries += 1
            if entry not in f:
                fail(entry, "missing")
                continue
            if text(f[entry].attrs.get("kind")) != kind or text(f[entry].attrs.get("state")) != state:
                fail(entry, f"kind {f[entry].attrs.get('kind')!r}, state {f[entry].attrs.get('state')!r}")
            if kind == "map":
                check_map(f, entry, source, items, expected, pixel_map)
            elif kind == "mask":
                check_mask(f, entry, source, items, expected, pixel_map)
            else:
                check_frames(f, entry, kind, source, items, first, expected, pixel_map)
        if len([k for k in f.keys() if k.startswith("entry_")]) != entries:
            fail("/", f"{len(f.keys())} entries, expected {entries}")
    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
