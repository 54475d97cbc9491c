#!/usr/bin/python3
# The monitor page in a real browser: headless Chromium driven by Selenium (Debian's
# python3-selenium and chromium-driver) over daq_monitor watching runs on the emulated card.
# The page is read as a person reads it (hovering the picture, clicking the frame picker, the
# verdicts in the file list, the histogram drawn); the figures are checked against the files
# themselves and against frame_info.
#
# usage: page_test.py BIN_DIR    (skips, with exit status 77, without Selenium or Chromium)
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

BIN = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/bin")
SKIP = 77

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.actions.action_builder import ActionBuilder
    from selenium.webdriver.common.by import By
except ImportError:
    print("no Selenium (Debian's python3-selenium; scripts/setup.sh installs it): skipped")
    sys.exit(SKIP)
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
if not os.access(CHROMEDRIVER, os.X_OK) or not CHROMIUM:
    print("no Chromium or chromium-driver (scripts/setup.sh installs them): skipped")
    sys.exit(SKIP)

# The longest a test waits for what it needs, in seconds: fitted to the slowest machine the tests
# are made for (2 cores, a sanitizer build, other tests beside); a wait ends as soon as what it
# waits for is there.
PATIENCE = 120
DENSE = 168960
SPARSE = 33792
N = 84480
HOT_PIXEL, HOT_SLOT = 1234, 1230  # the emulator's planted hot pixel of channel 0
# A lab's geometry unlike the default: the pixel numbers run down 320-pixel columns, the rows
# counted from the other side.
LAB_GEOMETRY = "rows = 320\ncolumns = 264\norder = columns\nflip_rows = 1\n"


def default_place(pixel):
    """(row, column) of pixel in the default geometry: 264 rows of 320, pixel = row * 320 + column."""
    return pixel // 320, pixel % 320


def lab_place(pixel):
    return 319 - pixel % 320, pixel // 320


def run(argv, cwd, timeout=PATIENCE, **kw):
    return subprocess.run(argv, cwd=cwd, timeout=timeout, capture_output=True, text=True, **kw)


def workdir(settings=""):
    d = tempfile.mkdtemp(prefix="pixdaq-page-")
    run([os.path.join(BIN, "daq_workdir"), d], d).check_returncode()
    # Each key once: the settings given replace the lines daq_workdir wrote.
    wanted = dict(line.split("=", 1) for line in ("sleep_scale = 0\n" + settings).splitlines() if "=" in line)
    wanted = {k.strip(): v.strip() for k, v in wanted.items()}
    conf = os.path.join(d, "emulator.conf")
    with open(conf) as f:
        lines = f.read().splitlines()
    out = []
    for line in lines:
        key = line.split("=", 1)[0].strip() if "=" in line and not line.lstrip().startswith("#") else None
        if key in wanted:
            out.append("%s = %s" % (key, wanted.pop(key)))
        else:
            out.append(line)
    out += ["%s = %s" % kv for kv in wanted.items()]
    with open(conf, "w") as f:
        f.write("\n".join(out) + "\n")
    return d


def slow_card(d, pause, hang=False):
    """The receive utility waits pause seconds before each acquisition (and hangs from the second
    one on with hang), so that a run lasts long enough to be looked at."""
    real = os.path.join(BIN, "emulator", "rorc_receive")
    script = os.path.join(d, "rorc_receive")
    os.remove(script)
    with open(script, "w") as f:
        f.write("#!/bin/sh\n")
        if hang:
            f.write("if [ -e .acquired ]; then exec sleep 60; fi\n: > .acquired\n")
        f.write("sleep %s\nexec '%s' \"$@\"\n" % (pause, real))
    os.chmod(script, 0o755)


def forget_killed_dump(d):
    """A run killed by SIGKILL within a receive call leaves that call's dump unrecorded, and the
    next run keeps it rather than remove it: the dump is removed here as its user would."""
    try:
        os.remove(os.path.join(d, "kvz.dro"))
    except FileNotFoundError:
        pass


def start(d, program, *args):
    return subprocess.Popen([os.path.join(BIN, program), *args], cwd=d, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)


def frames_in(path, size):
    try:
        return os.path.getsize(path) // size
    except OSError:
        return 0


def until(done, seconds=PATIENCE, what="the condition"):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = done()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def dense_frame(path, k):
    with open(path, "rb") as f:
        f.seek(k * DENSE)
        return struct.unpack("<%dh" % N, f.read(DENSE))


class Monitor:
    def __init__(self, d, *args):
        self.proc = subprocess.Popen([os.path.join(BIN, "daq_monitor"), d, "--port", "0", *args], cwd=d,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        line = self.proc.stderr.readline()
        m = re.search(r"on (http://\S+/)", line)
        if not m:
            raise AssertionError("daq_monitor did not tell its URL: " + line)
        self.url = m.group(1)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(PATIENCE)


class Browser:
    def __init__(self, width=1400, height=1000):
        self.profile = tempfile.mkdtemp(prefix="pixdaq-chromium-")
        o = webdriver.ChromeOptions()
        o.binary_location = CHROMIUM
        for a in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--user-data-dir=" + self.profile]:
            o.add_argument(a)
        if os.geteuid() == 0:
            o.add_argument("--no-sandbox")  # Chromium refuses root otherwise
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=o)
        self.driver.set_page_load_timeout(PATIENCE)
        self.driver.set_script_timeout(PATIENCE)
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def state(self):
        return self.driver.execute_script("return Object.assign({}, document.body.dataset)")

    def wait(self, done, seconds=PATIENCE, what="the page"):
        return until(lambda: done(self.state()), seconds, what)

    def quit(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)


class PageTest(unittest.TestCase):
    def setUp(self):
        self.dirs, self.procs, self.monitors = [], [], []
        self.browser = Browser()
        self.place = default_place  # (row, column) of a pixel on the sensor the page draws

    def tearDown(self):
        self.browser.quit()
        for m in self.monitors:
            m.stop()
        for p in self.procs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGCONT)
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(PATIENCE)
        for d in self.dirs:
            shutil.rmtree(d, ignore_errors=True)

    def dir(self, settings=""):
        d = workdir(settings)
        self.dirs.append(d)
        return d

    def monitor(self, d, fragment="", args=()):
        m = Monitor(d, *args)
        self.monitors.append(m)
        self.browser.driver.get(m.url + fragment)
        return m

    def hover_slot(self, slot, canvas_index=0):
        """Moves the mouse over the centre of slot's pixel in the picture, again while the page's
        layout still moves the picture under it (the readout tells which slot it is over)."""
        got = {}

        def over():
            got.update(self.hover_once(slot, canvas_index))
            return got["slot"] == str(slot)

        try:
            until(over, what="the mouse over slot %d" % slot)
        except AssertionError:
            pass  # the caller tells what the readout showed
        return got

    def hover_once(self, slot, canvas_index):
        drv = self.browser.driver
        canvas = drv.find_elements(By.CSS_SELECTOR, "canvas.pic")[canvas_index]
        rect = drv.execute_script("const c = arguments[0]; c.scrollIntoView({block: 'nearest'});"
                                  "const r = c.getBoundingClientRect();"
                                  "return [r.left, r.top, r.width, r.height, c.width, c.height];", canvas)
        row, column = self.place((slot + 4) % N)
        # The screen pixel that holds the centre of the pixel's square.
        x = rect[0] + (column + 0.5) * rect[2] / rect[4]
        y = rect[1] + (row + 0.5) * rect[3] / rect[5]
        actions = ActionBuilder(drv)
        actions.pointer_action.move_to_location(math.floor(x), math.floor(y))
        actions.perform()
        readout = drv.find_element(By.ID, "readout")
        return {k: readout.get_attribute("data-" + k)
                for k in ("slot", "pixel", "row", "column", "value", "noise", "pedestal", "frame", "units",
                          "pedestal-frames")}

    def hover_corner(self, canvas_index=0):
        """Places the picture's top left corner 0.375 px past a screen pixel, where a layout may
        put it, and moves the mouse onto the screen pixel at that corner: what the readout tells."""
        drv = self.browser.driver
        corner = drv.execute_script("""
            const c = document.querySelectorAll('canvas.pic')[arguments[0]];
            c.style.position = 'relative';
            c.style.left = c.style.top = '0px';
            const r = c.getBoundingClientRect(), past = (v) => (0.375 - (v - Math.floor(v)) + 1) % 1;
            c.style.left = past(r.left) + 'px';
            c.style.top = past(r.top) + 'px';
            const s = c.getBoundingClientRect();
            return [s.left, s.top];""", canvas_index)
        try:
            self.assertEqual([c % 1 for c in corner], [0.375, 0.375])
            actions = ActionBuilder(drv)
            actions.pointer_action.move_to_location(math.floor(corner[0]), math.floor(corner[1]))
            actions.perform()
            readout = drv.find_element(By.ID, "readout")
            return {"slot": readout.get_attribute("data-slot"), "frame": readout.get_attribute("data-frame"),
                    "text": readout.text.split(" · ")[2]}
        finally:
            drv.execute_script("const c = document.querySelectorAll('canvas.pic')[arguments[0]];"
                               "c.style.position = c.style.left = c.style.top = '';", canvas_index)

    def test_hover_the_hot_pixel_and_pick_a_frame(self):
        d = self.dir()
        name = "hot_raw_d_30.bin"
        self.assertEqual(run([os.path.join(BIN, "grab_plain_tagged_dense"), "hot", "30"], d).returncode, 0)
        path = os.path.join(d, name)
        self.monitor(d)
        b = self.browser
        b.wait(lambda s: s.get("pictureFrame") == "29" and s.get("selected") == name, what="the latest frame drawn")
        # The noise under the readout comes with the views; hover until it is there, of all 30
        # frames (the readout says which frames its pedestal and noise are of).
        got = until(lambda: (lambda r: r if r["noise"] and r["pedestal-frames"] == "30" else None)(
            self.hover_slot(HOT_SLOT)), what="the readout's noise of the 30 frames")
        frames = [dense_frame(path, k)[HOT_SLOT] for k in range(30)]
        mean = sum(frames) / 30
        rms = math.sqrt(sum((v - mean) ** 2 for v in frames) / 30)
        self.assertEqual(got["slot"], str(HOT_SLOT))
        self.assertEqual(got["pixel"], str(HOT_PIXEL))
        self.assertEqual(got["frame"], "29")
        self.assertEqual(float(got["value"]), frames[29])
        self.assertAlmostEqual(float(got["noise"]), rms, places=3)
        self.assertAlmostEqual(float(got["pedestal"]), mean, places=3)
        self.assertGreater(rms, 20, "the hot pixel's noise stands out (the common noise is 2)")
        text = b.driver.find_element(By.ID, "readout").text
        self.assertIn("(frames 0 to 29)", text)
        self.assertIn("pixel %d" % HOT_PIXEL, text)
        self.assertIn("row %d, column %d" % (HOT_PIXEL // 320, HOT_PIXEL % 320), text)
        # The screen pixel at the picture's corner is pixel 0 (in slot 84476), though the corner
        # lies a fraction of a pixel inside it.
        self.assertEqual(self.hover_corner(), {"slot": "84476", "frame": "29", "text": "row 0, column 0"})
        # In the occupancy map the hot pixel is hit in most of the frames counted, its neighbour
        # hardly ever.
        from selenium.webdriver.support.ui import Select
        Select(b.driver.find_element(By.ID, "pv-what")).select_by_value("occupancy")
        b.wait(lambda s: s.get("pictureWhat") == "occupancy", what="the occupancy drawn")
        counted = 30 - 8  # after the warm-up frames
        self.assertGreater(float(self.hover_slot(HOT_SLOT)["value"]), counted / 2)
        self.assertLess(float(self.hover_slot(HOT_SLOT + 1)["value"]), 3)
        Select(b.driver.find_element(By.ID, "pv-what")).select_by_value("frame")
        b.wait(lambda s: s.get("pictureWhat") == "frame", what="the frame drawn again")

        # Frame K by the picker: first, then forward K times; its figures are frame_info's.
        K = 7
        b.driver.find_element(By.ID, "pk-first").click()
        for _ in range(K):
            b.driver.find_element(By.ID, "pk-fwd").click()
        s = b.wait(lambda s: s.get("pictureFrame") == str(K) and s, what="frame %d drawn" % K)
        info = run([os.path.join(BIN, "frame_info"), "--frames", name], d).stdout
        m = re.search(r"frame %d: mean (\S+), rms (\S+), min (\S+), max (\S+)" % K, info)
        self.assertTrue(m, info)
        shown = [float(x) for x in s["pictureStats"].split()]
        expected = [float(x) for x in m.groups()]
        for a, e in zip(shown, expected):
            self.assertAlmostEqual(a, e, delta=abs(e) * 1e-5 + 1e-9)
        caption = b.driver.find_element(By.ID, "pic-caption").text
        self.assertIn("frame %d" % K, caption)
        got = self.hover_slot(HOT_SLOT)
        self.assertEqual(got["frame"], str(K))
        self.assertEqual(float(got["value"]), frames[K])
        # The slider and the frame number show it; "latest" goes back to the end.
        self.assertEqual(b.driver.find_element(By.ID, "pk-number").get_attribute("value"), str(K))
        b.driver.find_element(By.ID, "pk-last").click()
        b.wait(lambda s: s.get("pictureFrame") == "29", what="the latest frame again")

        # The histogram of the latest frame less the pedestals, drawn with the hot pixels' tail.
        Select(b.driver.find_element(By.ID, "hist-which")).select_by_value("subtracted")
        s = b.wait(lambda s: s.get("histogramBins") and "pedestal" in b.driver.find_element(By.ID, "hist-caption").text and s,
                   what="the subtracted histogram")
        self.assertGreater(int(s["histogramBins"]), 10)
        deviations = [abs(dense_frame(path, 29)[slot] - sum(dense_frame(path, k)[slot] for k in range(30)) / 30)
                      for slot in (1230, 19996, 50996)]
        self.assertGreater(float(s["histogramMax"]) - 0, 5, "the tail reaches past the core")
        self.assertGreaterEqual(max(abs(float(s["histogramTail"])), float(s["histogramMax"])), max(deviations) - 1)
        self.assertIn("Gaussian fit", b.driver.find_element(By.ID, "hist-caption").text)

    def test_the_picture_and_readout_in_a_lab_geometry(self):
        d = self.dir()
        self.assertEqual(run([os.path.join(BIN, "grab_plain_tagged_dense"), "hot", "30"], d).returncode, 0)
        with open(os.path.join(d, "geometry.conf"), "w") as f:
            f.write(LAB_GEOMETRY)
        self.place = lab_place
        self.monitor(d)
        b = self.browser
        s = b.wait(lambda s: s.get("pictureFrame") == "29" and s, what="the latest frame drawn")
        self.assertEqual((s["pictureWidth"], s["pictureRows"]), ("264", "320"))
        self.assertIn("320 rows x 264 columns", b.driver.find_element(By.ID, "pic-geometry").text)
        self.assertIn("geometry.conf", b.driver.find_element(By.ID, "pic-geometry").text)
        frame = dense_frame(os.path.join(d, "hot_raw_d_30.bin"), 29)
        # The hot pixel at its row and column of this sensor; its neighbours on the sensor, which
        # are not its neighbours in number.
        row, column = lab_place(HOT_PIXEL)
        self.assertEqual((row, column), (45, 3))
        for pixel, place in [(HOT_PIXEL, (45, 3)), (HOT_PIXEL + 1, (44, 3)), (HOT_PIXEL + 320, (45, 4))]:
            got = self.hover_slot((pixel + N - 4) % N)
            self.assertEqual((got["pixel"], got["row"], got["column"]), (str(pixel), str(place[0]), str(place[1])))
            self.assertEqual(float(got["value"]), frame[(pixel + N - 4) % N])
        self.hover_slot(HOT_SLOT)
        self.assertIn("pixel 1234 · row 45, column 3", b.driver.find_element(By.ID, "readout").text)
        # The picture draws each pixel at its place: in the noise map on a scale of 0 to 10 the
        # hot pixel (noise beyond 20) is at the top, its four neighbours on the sensor (noise
        # about 2) low (the scale's green rises with the value).
        from selenium.webdriver.support.ui import Select
        Select(b.driver.find_element(By.ID, "pv-what")).select_by_value("noise")
        b.wait(lambda s: s.get("pictureWhat") == "noise", what="the noise drawn")
        Select(b.driver.find_element(By.ID, "pv-range")).select_by_value("set")
        for box, value in (("pv-min", "0"), ("pv-max", "10")):
            b.driver.execute_script("const e = document.getElementById(arguments[0]); e.value = arguments[1];"
                                    "e.dispatchEvent(new Event('change'));", box, value)
        b.wait(lambda s: s.get("colourBar", "").startswith("0 ") and s.get("colourBar", "").endswith(" 10"),
               what="the scale of 0 to 10")
        green = b.driver.execute_script("""
            const g = document.querySelector('canvas.pic').getContext('2d'), [r, c] = arguments;
            return [[r, c], [r - 1, c], [r + 1, c], [r, c - 1], [r, c + 1]].map(([y, x]) => g.getImageData(x, y, 1, 1).data[1]);""",
                                        row, column)
        self.assertGreater(green[0], 220, green)
        for g in green[1:]:
            self.assertLess(g, 120, green)

    def test_values_in_electrons_by_a_calibration(self):
        d = self.dir()
        self.assertEqual(run([os.path.join(BIN, "grab_delta_strict_dense"), "c", "12"], d).returncode, 0)
        with open(os.path.join(d, "cal.json"), "w") as f:
            f.write('{"clusters_of": "fe55_cds_d_2000.bin", "gain_from": "window", "gain": {"adc_per_electron": 0.125,'
                    ' "adc_per_electron_error": 7e-05, "electrons_per_adc": 8, "electrons_per_adc_error": 0.0045}}')
        self.monitor(d, args=("--calibration", "cal.json"))
        b = self.browser
        from selenium.webdriver.support.ui import Select
        b.wait(lambda s: s.get("pictureFrame") == "11" and s.get("calibration") == "8", what="the frame and the calibration")
        frame = dense_frame(os.path.join(d, "c_cds_d_12.bin"), 11)
        slot = max(range(0, N, 97), key=lambda s: abs(frame[s]))  # a value well away from 0
        got = self.hover_slot(slot)
        self.assertEqual((float(got["value"]), got["units"]), (frame[slot], "ADC counts"))
        Select(b.driver.find_element(By.ID, "pv-units")).select_by_value("electrons")
        b.wait(lambda s: s.get("units") == "electrons", what="the frame in electrons")
        got = self.hover_slot(slot)
        self.assertEqual((float(got["value"]), got["units"]), (frame[slot] * 8, "electrons"))
        self.assertIn("electrons", b.driver.find_element(By.ID, "readout").text)
        caption = b.driver.find_element(By.ID, "pic-caption").text
        self.assertIn("in electrons: 8 per ADC count (cal.json, the window spectrum of fe55_cds_d_2000.bin, 20", caption)
        # The pedestals hold no charge: they stay in ADC counts.
        Select(b.driver.find_element(By.ID, "pv-what")).select_by_value("pedestal")
        b.wait(lambda s: s.get("pictureWhat") == "pedestal" and s.get("units") == "ADC counts", what="the pedestals")
        Select(b.driver.find_element(By.ID, "pv-what")).select_by_value("noise")
        b.wait(lambda s: s.get("pictureWhat") == "noise" and s.get("units") == "electrons", what="the noise in electrons")

    def test_the_verdict_of_each_run(self):
        b = self.browser
        # Dumps of ten frames each: the verdicts below count them.
        d = self.dir("bursts = 10\n")
        # complete
        self.assertEqual(run([os.path.join(BIN, "grab_plain_tagged_sparse"), "done", "20"], d).returncode, 0)
        # ended early on a dead card: another directory's card dies after its first dump
        dead = self.dir("bursts = 10\ndead_from = 2\n")
        r = run([os.path.join(BIN, "grab_plain_tagged_sparse"), "dead", "1000"], dead)
        self.assertEqual(r.returncode, 1)
        os.rename(os.path.join(dead, "dead_raw_1000.bin"), os.path.join(d, "dead_raw_1000.bin"))
        # damaged: a text file whose frame 1 breaks
        self.assertEqual(run([os.path.join(BIN, "grab_plain_tagged_text"), "bad", "3"], d).returncode, 0)
        with open(os.path.join(d, "bad_raw_3.txt"), "r+b") as f:
            f.seek(929287 + 7 + 11 * 5)
            f.write(b"0xzzzzzzzz")
        # a second run under the same name (the first one complete), killed after its first dump
        self.assertEqual(run([os.path.join(BIN, "grab_plain_tagged_sparse"), "again", "25"], d).returncode, 0)
        slow_card(d, 1.0)
        again = start(d, "grab_plain_tagged_sparse", "again", "25")
        self.procs.append(again)
        until(lambda: frames_in(os.path.join(d, "again_raw_25.bin"), SPARSE) == 10, what="the second run's first dump")
        os.killpg(again.pid, signal.SIGKILL)
        again.wait(PATIENCE)
        forget_killed_dump(d)
        # killed in the middle
        killed = start(d, "grab_plain_tagged_sparse", "killed", "50")
        self.procs.append(killed)
        until(lambda: frames_in(os.path.join(d, "killed_raw_50.bin"), SPARSE) >= 10, what="a killed run's first dump")
        os.killpg(killed.pid, signal.SIGKILL)
        killed.wait(PATIENCE)
        forget_killed_dump(d)
        killed_frames = frames_in(os.path.join(d, "killed_raw_50.bin"), SPARSE)
        # stopped with SIGSTOP
        stopped = start(d, "grab_plain_tagged_sparse", "stopped", "50")
        self.procs.append(stopped)
        until(lambda: frames_in(os.path.join(d, "stopped_raw_50.bin"), SPARSE) >= 10, what="a run to stop")
        os.kill(stopped.pid, signal.SIGSTOP)
        stopped_frames = frames_in(os.path.join(d, "stopped_raw_50.bin"), SPARSE)

        self.monitor(d)
        expected = {
            "done_raw_20.bin": r"^complete 20/20$",
            "dead_raw_1000.bin": r"^ended early at 10 of 1000$",
            "again_raw_25.bin": r"^ended early at 10 of 25$",
            "killed_raw_50.bin": r"^ended early at %d of 50$" % killed_frames,
            "stopped_raw_50.bin": r"^stalled for \d+ s at %d of 50$" % stopped_frames,
        }

        def rows():
            # In one script: the list is drawn anew every second.
            return b.driver.execute_script(
                "return [...document.querySelectorAll('#file-rows tr[data-name]')]"
                ".map((r) => [r.dataset.name, r.children[1].textContent])")

        def verdicts():
            return dict(rows())

        def all_match():
            v = verdicts()
            return v if all(re.match(p, v.get(n, "")) for n, p in expected.items()) else None

        def shown_alike(what):
            try:
                return until(all_match, what=what)
            except AssertionError:
                self.fail("verdicts shown: %r" % verdicts())

        shown = shown_alike("the verdicts")
        # The run stalled is pinned at the top of the list; the others newest first.
        names = [n for n, _ in rows()]
        self.assertEqual(names[0], "stopped_raw_50.bin", names)
        # The selected file's verdict, large; damage inside a text frame is found once the file
        # is read; its count is then frame_info's.
        b.driver.find_element(By.CSS_SELECTOR, "#file-rows tr[data-name='bad_raw_3.txt']").click()
        s = b.wait(lambda s: s.get("verdict") == "damaged at frame 1" and s, what="the damaged file's verdict")
        self.assertEqual(s["frames"], "1")
        until(lambda: verdicts().get("bad_raw_3.txt") == "damaged at frame 1", what="the damaged file's row")
        info = run([os.path.join(BIN, "frame_info"), "bad_raw_3.txt"], d).stdout
        self.assertIn("frames: 1", info)
        # The filter box finds a run by name; the pinned run stays.
        box = b.driver.find_element(By.ID, "files-filter")
        box.send_keys("dead")
        # The runs going on (running, stalled) and the selected file stay pinned.
        expected_rows = ["bad_raw_3.txt", "dead_raw_1000.bin", "stopped_raw_50.bin"]
        try:
            until(lambda: sorted(n for n, _ in rows()) == expected_rows, what="the filtered list")
        except AssertionError:
            self.fail("rows shown: %r" % rows())

        # still going: a second acquiring program cannot run beside the stalled one, which holds
        # the directory's lock; once that one has ended, it runs
        os.killpg(stopped.pid, signal.SIGKILL)
        os.killpg(stopped.pid, signal.SIGCONT)
        stopped.wait(PATIENCE)
        forget_killed_dump(d)
        going = start(d, "grab_plain_tagged_sparse", "going", "5000")
        self.procs.append(going)
        until(lambda: frames_in(os.path.join(d, "going_raw_5000.bin"), SPARSE) >= 10, what="a run going on")
        expected["stopped_raw_50.bin"] = r"^ended early at %d of 50$" % stopped_frames
        expected["going_raw_5000.bin"] = r"^running \d+/5000$"
        expected_rows = ["bad_raw_3.txt", "dead_raw_1000.bin", "going_raw_5000.bin"]
        try:
            until(lambda: sorted(n for n, _ in rows()) == expected_rows, what="the filtered list with the run going on")
        except AssertionError:
            self.fail("rows shown: %r" % rows())
        for _ in "dead":
            box.send_keys("\ue003")  # backspace
        shown = shown_alike("the verdicts with the run going on")
        # The run going on is pinned at the top of the list.
        names = [n for n, _ in rows()]
        self.assertEqual(names[0], "going_raw_5000.bin", names)
        del shown

    def test_a_burst_event_side_by_side(self):
        d = self.dir("bursts = 7:3 7:3 7:3 7:3\n")
        self.assertEqual(run([os.path.join(BIN, "burst_window_text"), "ev", "3"], d).returncode, 0)
        self.monitor(d)
        b = self.browser
        s = b.wait(lambda s: s.get("verdict") == "complete 3/3" and s.get("pictureFrame") and s, what="the event drawn")
        shown = b.driver.execute_script("return [...document.querySelectorAll('canvas.pic')].filter((c) => !c.hidden).length")
        self.assertEqual(shown, 5)
        self.assertIn("event 2: frames 10 to 14, side by side", b.driver.find_element(By.ID, "pic-caption").text)
        labels = b.driver.execute_script("return [...document.querySelectorAll('#figures .label')].map((e) => e.textContent)")
        self.assertIn("events/s", labels)
        # One step back is one event back; the readout tells the frame of the canvas hovered.
        b.driver.find_element(By.ID, "pk-back").click()
        b.wait(lambda s: "event 1: frames 5 to 9" in b.driver.find_element(By.ID, "pic-caption").text, what="event 1")
        # The event's frames may still be on their way (a slow build): hover until they show.
        got = {}

        def frame_8():
            got.update(self.hover_once(0, 3))
            return got["frame"] == "8"

        try:
            until(frame_8, what="the readout of frame 8")
        except AssertionError:
            self.fail("the readout over the fourth frame of event 1: %r" % got)

    def test_a_run_against_the_reference_set_from_the_page(self):
        d = self.dir()
        ref, today = "ref_raw_d_60.bin", "today_raw_d_60.bin"
        r = run([os.path.join(BIN, "daq_run"), "grab_plain_tagged_dense", "ref", "60"], d)
        self.assertEqual(r.returncode, 0, r.stderr)
        b = self.browser
        self.monitor(d, "#" + ref)
        b.wait(lambda s: s.get("selected") == ref, what="the reference's file chosen")
        until(lambda: b.driver.find_element(By.ID, "set-reference").is_displayed(), what="the reference button")
        b.driver.find_element(By.ID, "set-reference").click()
        b.wait(lambda s: s.get("referenceSet") == "yes", what="the reference set from the page")
        self.assertIn("dense/raw", b.driver.find_element(By.ID, "against-note").text)
        shown = run([os.path.join(BIN, "daq_run"), "--list"], d).stdout
        self.assertIn("ref 60", shown)
        r = run([os.path.join(BIN, "daq_run"), "grab_plain_tagged_dense", "today", "60"], d)
        self.assertEqual(r.returncode, 0, r.stderr)
        b.driver.get(self.monitors[0].url + "#" + today)
        s = b.wait(lambda s: s.get("selected") == today and s.get("againstDrawn") == "60" and
                   s.get("againstHistogram") and s, what="today's run against the reference drawn")
        self.assertEqual(s["againstVerdict"], "ok")
        self.assertGreater(int(s["againstHistogram"]), 10, "the reference's histogram drawn over today's")
        verdicts = b.driver.find_element(By.ID, "against-verdicts").text
        for figure in ("noise ratio", "pedestal shift", "newly hot pixels"):
            self.assertIn(figure, verdicts)
        # The reference's pedestal and noise of the hot pixel, read by hovering the shift map,
        # are those of the reference's file (as kept: quantised to 16 bits).
        drv = b.driver
        canvas = drv.find_element(By.ID, "against-shift")
        drv.execute_script("arguments[0].scrollIntoView()", canvas)
        rect = drv.execute_script("const r = arguments[0].getBoundingClientRect(); return [r.width, r.height];", canvas)
        # (The maps are drawn by place in the sensor's geometry: by default the pixel at row
        # p / 320, column p % 320.)
        x = (HOT_PIXEL % 320 + 0.5) * rect[0] / 320
        y = (HOT_PIXEL // 320 + 0.5) * rect[1] / 264
        ActionChains(drv).move_to_element_with_offset(canvas, int(x - rect[0] / 2), int(y - rect[1] / 2)).perform()
        out = drv.find_element(By.ID, "against-readout")
        until(lambda: out.get_attribute("data-pixel") == str(HOT_PIXEL), what="the hover readout of the map")
        frames = [dense_frame(os.path.join(d, ref), k)[HOT_SLOT] for k in range(60)]
        mean = sum(frames) / 60
        rms = math.sqrt(sum((v - mean) ** 2 for v in frames) / 60)
        self.assertEqual(out.get_attribute("data-slot"), str(HOT_SLOT))
        self.assertAlmostEqual(float(out.get_attribute("data-ref-pedestal")), mean, delta=0.05)
        self.assertAlmostEqual(float(out.get_attribute("data-ref-noise")), rms, delta=0.05)
        self.assertIn("reference pedestal", out.text)

    def test_the_trends_across_runs(self):
        d = self.dir()
        runs = [("grab_plain_tagged_dense", "mon", "40"), ("grab_plain_tagged_sparse", "tue", "40"),
                ("grab_plain_tagged_dense", "wed", "40")]
        for program, label, n in runs:
            r = run([os.path.join(BIN, "daq_run"), program, label, n], d)
            self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(run([os.path.join(BIN, "daq_run"), "--reference", "1"], d).returncode, 0)
        b = self.browser
        self.monitor(d)
        s = b.wait(lambda s: s.get("trendRuns") == "1 2 3" and s.get("trendReference") and s, what="the trends")
        self.assertEqual(s["trendPoints"], "3")
        self.assertIn("run 1 (dense/raw)", s["trendReference"])
        self.assertTrue(b.driver.find_element(By.ID, "trend-noise").is_displayed())
        # Filtered by program: the dense runs alone.
        from selenium.webdriver.support.ui import Select
        Select(b.driver.find_element(By.ID, "tr-program")).select_by_value("grab_plain_tagged_dense")
        b.wait(lambda s: s.get("trendRuns") == "1 3", what="the dense runs alone")
        b.driver.find_element(By.ID, "tr-label").send_keys("we")
        b.wait(lambda s: s.get("trendRuns") == "3", what="the label filter")
        # The figures plotted are the data side's summary of the same file.
        rows = b.driver.execute_async_script(
            "const done = arguments[0]; fetch('/api/trends').then((r) => r.json()).then((j) => done(j.rows));")
        import json
        for row in rows:
            made = run([os.path.join(BIN, "daq_run"), "--summarize", str(row["run"]), "--json"], d)
            summary = json.loads(made.stdout.splitlines()[0])
            self.assertEqual(summary["file"], row["file"])
            self.assertAlmostEqual(summary["pedestal"]["median"], row["pedestal"], places=6)
            self.assertAlmostEqual(summary["noise"]["median"], row["noise"], places=6)
            self.assertEqual(summary["hot"]["count"], row["hot"])

    def test_alarms_are_raised_once_shown_and_cleared(self):
        d = self.dir()
        slow_card(d, 0.2)
        log = os.path.join(d, "alarms.log")
        command = os.path.join(d, "on_alarm")
        with open(command, "w") as f:
            f.write('#!/bin/sh\necho "$PIXDAQ_ALARM_STATE $PIXDAQ_ALARM_CONDITION $PIXDAQ_ALARM_FILE" >> "%s"\n' % log)
        os.chmod(command, 0o755)

        def told():
            try:
                with open(log) as f:
                    return f.read().splitlines()
            except FileNotFoundError:
                return []

        name = "watched_raw_100000.bin"
        self.monitor(d, args=["--on-alarm", command])
        b = self.browser
        rec = start(d, "grab_plain_tagged_sparse", "watched", "100000")
        self.procs.append(rec)
        until(lambda: frames_in(os.path.join(d, name), SPARSE) >= 20, what="the run's first dumps")
        b.wait(lambda s: s.get("selected") == name and s.get("verdict", "").startswith("running"), what="running")
        self.assertFalse(b.state().get("alarms"))
        # A stall: the recorder stopped. The banner and the tab's title tell it, the command hears it once.
        os.killpg(rec.pid, signal.SIGSTOP)
        t0 = time.monotonic()
        b.wait(lambda s: "stalled:" + name in s.get("alarms", ""), what="the stall's banner")
        banner = time.monotonic() - t0
        until(lambda: "raised stalled " + name in told(), what="the alarm command")
        command_after = time.monotonic() - t0
        print("stall to banner %.2f s, to its command %.2f s" % (banner, command_after), file=sys.stderr)
        self.assertTrue(b.driver.find_element(By.ID, "alarm-banner").is_displayed())
        self.assertIn("stalled", b.driver.find_element(By.ID, "alarm-text").text)
        self.assertTrue(b.driver.title.startswith("⚠ 1 alarm"), b.driver.title)
        updates = int(b.state()["updates"])
        b.wait(lambda s: int(s["updates"]) >= updates + 8, what="more updates")
        # Acknowledged from the banner: it stays, saying by whom.
        b.driver.find_element(By.CSS_SELECTOR, "#alarm-text .alarm-ack").click()
        b.wait(lambda s: s.get("alarmsAcknowledged") == "stalled", what="the stall acknowledged")
        self.assertIn("acknowledged by page at 127.0.0.1", b.driver.find_element(By.ID, "alarm-text").text)
        os.killpg(rec.pid, signal.SIGCONT)
        b.wait(lambda s: not s.get("alarms"), what="the stall cleared")
        self.assertFalse(b.driver.find_element(By.ID, "alarm-banner").is_displayed())
        self.assertFalse(b.driver.title.startswith("⚠"), b.driver.title)
        until(lambda: "cleared stalled " + name in told(), what="the clearing told to the command")
        # An early end: the recorder killed.
        os.killpg(rec.pid, signal.SIGKILL)
        rec.wait(PATIENCE)
        forget_killed_dump(d)
        b.wait(lambda s: "ended early:" + name in s.get("alarms", ""), what="the early end's banner")
        until(lambda: "raised ended early " + name in told(), what="the early end's command")
        updates = int(b.state()["updates"])
        b.wait(lambda s: int(s["updates"]) >= updates + 8, what="more updates")
        self.assertEqual(told(), ["raised stalled " + name, "cleared stalled " + name,
                                  "raised ended early " + name], "each once per raising and clearing")

    def test_lost_connection_dims_the_figures(self):
        d = self.dir()
        self.assertEqual(run([os.path.join(BIN, "grab_plain_tagged_sparse"), "x", "5"], d).returncode, 0)
        m = self.monitor(d)
        b = self.browser
        b.wait(lambda s: s.get("verdict") == "complete 5/5", what="the verdict")
        m.stop()
        self.monitors.remove(m)
        until(lambda: "lost" in b.driver.find_element(By.TAG_NAME, "body").get_attribute("class"), what="the lost state")
        opacity = b.driver.execute_script("return getComputedStyle(document.getElementById('detail')).opacity")
        self.assertLess(float(opacity), 0.5)
        self.assertIn("connection lost", b.driver.find_element(By.ID, "link").text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
