#!/usr/bin/python3
# The exports as the generic viewer silx reads and shows them (Debian's python3-silx): runs on
# the emulated card of every kind of file exported in the default geometry and in a lab's, each
# file's default plot found by silx's NeXus rules and an image of the sensor, every NXdata group
# valid to silx, the colour scale that silx's viewer takes for the default plot and the image
# stack within the samples (never the sparse files' fill value), and scripts/silx_view.py's
# picture of it drawn off screen.
#
# usage: silx_test.py BIN_DIR    (skips, with exit status 77, without silx)
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BIN = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/bin")
VIEW = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "silx_view.py")
SKIP = 77
os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
try:
    import numpy as np
    import silx.io
    from silx.io import nxdata
    from silx.gui import qt
    from silx.gui.colors import Colormap
except ImportError as e:
    print("no silx (Debian's python3-silx; scripts/setup.sh installs it): skipped (%s)" % e)
    sys.exit(SKIP)

PATIENCE = 300
FILL = -32768
# Pixel numbers down 320-pixel columns, the columns counted from the other side.
LAB_GEOMETRY = "rows = 320\ncolumns = 264\norder = columns\nflip_columns = 1\n"
app = qt.QApplication([])


def run(argv, cwd):
    r = subprocess.run(argv, cwd=cwd, timeout=PATIENCE, capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError("%s: status %d: %s" % (" ".join(argv), r.returncode, r.stderr))
    return r


class SilxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="pixdaq-silx-")
        d = cls.dir
        run([os.path.join(BIN, "daq_workdir"), d], d)
        conf = os.path.join(d, "emulator.conf")
        with open(conf) as f:
            lines = [line for line in f.read().splitlines() if line.split("=")[0].strip() not in ("sleep_scale", "bursts")]
        with open(conf, "w") as f:
            f.write("\n".join(lines + ["sleep_scale = 0", "bursts = 7:3 7:3 7:3 7:3"]) + "\n")
        for argv in (["grab_plain_tagged_dense", "run", "6"], ["grab_delta_tagged_sparse", "run", "6"],
                     ["burst_window_text", "ev", "3"], ["noise_scan", "12"], ["noise_map"], ["noise_mask", "5"]):
            run([os.path.join(BIN, argv[0])] + argv[1:], d)
        cls.inputs = ["run_raw_d_6.bin", "run_cds_6.bin", "ev_raw_3.txt", "rms0.dro", "hot.dro"]
        for name in cls.inputs:
            assert os.path.exists(os.path.join(d, name)), name
        run([os.path.join(BIN, "frame_export")] + cls.inputs + ["-o", "default.h5"], d)
        with open(os.path.join(d, "geometry.conf"), "w") as f:
            f.write(LAB_GEOMETRY)
        run([os.path.join(BIN, "frame_export")] + cls.inputs + ["-o", "lab.h5"], d)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def exports(self):
        return [("default.h5", (264, 320)), ("lab.h5", (320, 264))]

    def test_every_default_plot_is_an_image_of_the_sensor(self):
        for name, shape in self.exports():
            with silx.io.open(os.path.join(self.dir, name)) as f:
                top = nxdata.get_default(f)
                self.assertIsNotNone(top, name)
                self.assertEqual(top.group.name, "/entry_0/mean")
                for entry in f:
                    with self.subTest(file=name, entry=entry):
                        d = nxdata.get_default(f[entry])
                        self.assertIsNotNone(d, "silx finds no default plot")
                        self.assertTrue(d.is_valid, d.issues)
                        self.assertTrue(d.signal_is_2d and d.is_image, d.group.name)
                        self.assertEqual(d.signal.shape, shape)
                        self.assertEqual(d.axes_dataset_names[-2:], ["row", "column"])
                        self.assertEqual([len(a) for a in d.axes[-2:]], list(shape))
                        self.assertIn("units", d.signal.attrs)
                # Every NXdata group of the file is one that silx can plot.
                groups = []
                f.visititems(lambda n, o: groups.append(n) if o.attrs.get("NX_class") in ("NXdata", b"NXdata") else None)
                self.assertGreater(len(groups), 10)
                for g in groups:
                    self.assertTrue(nxdata.is_valid_nxdata(f[g]), "%s: %s: %s" % (name, g, nxdata.NXdata(f[g]).issues))
                # The stacks of frames are stacks of images, frame by frame.
                for entry, frames in (("entry_0", 6), ("entry_1", 6), ("entry_2", 3)):
                    stack = nxdata.NXdata(f[entry + "/image"])
                    self.assertTrue(stack.signal_is_3d if entry != "entry_2" else stack.signal_ndim == 4)
                    self.assertEqual(stack.signal.shape[-2:], shape)
                    self.assertEqual(stack.signal.shape[0], frames)

    def test_the_colour_scale_is_the_samples_not_the_fill_value(self):
        # silx's autoscale (min to max of the finite values, the viewer's default) of the sparse
        # CDS file's default plot and of its stack's first frame lies within its stored samples.
        for name, _ in self.exports():
            with silx.io.open(os.path.join(self.dir, name)) as f:
                frames = f["entry_1/data/frames"][...]
                stored = frames[:, f["entry_1/data/stored"][...]]
                self.assertFalse((stored == FILL).any())
                lo, hi = stored.min(), stored.max()
                for path in ("entry_1/mean/mean", "entry_1/image/frames"):
                    data = f[path][...] if path.endswith("mean") else f[path][0]
                    for mode in (Colormap.MINMAX, Colormap.STDDEV3):
                        cmap = Colormap(normalization=Colormap.LINEAR, autoscaleMode=mode)
                        vmin, vmax = cmap.getColormapRange(data)
                        with self.subTest(file=name, data=path, mode=mode):
                            self.assertGreaterEqual(vmin, lo - 3 * stored.std())
                            self.assertLessEqual(vmax, hi + 3 * stored.std())
                            self.assertGreater(vmin, FILL / 2)

    def test_the_view_drawn_off_screen(self):
        for name, shape in self.exports():
            out = os.path.join(self.dir, name + ".png")
            r = run(["/usr/bin/python3", VIEW, name, "-o", out, "--group", "/entry_1/mean"], self.dir)
            self.assertRegex(r.stdout, r"the NXdata view of /entry_1/mean: mean \(%dx%d\), colour scale \S+ to \S+" % shape)
            vmin = float(r.stdout.split("colour scale ")[1].split(" to ")[0])
            self.assertGreater(vmin, FILL / 2, "the view's colour scale starts at the fill value")
            image = qt.QImage(out)
            self.assertGreater(image.width(), 400)
            # Many colours: the picture shows the frame, not a blank or a single colour.
            colours = {image.pixel(x, y) for x in range(0, image.width(), 7) for y in range(0, image.height(), 7)}
            self.assertGreater(len(colours), 50)
        r = subprocess.run(["/usr/bin/python3", VIEW, "default.h5", "-o", "x.png", "--group", "/entry_0/nothing"],
                           cwd=self.dir, capture_output=True, text=True, timeout=PATIENCE)
        self.assertEqual(r.returncode, 1)
        self.assertIn("/entry_0/nothing is no valid NXdata group", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
