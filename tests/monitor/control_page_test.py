#!/usr/bin/python3
# daq_monitor --control in a real browser: headless Chromium driven by Selenium over a working
# directory on the emulated card. A shifter logs in with the URL's token, starts a run and
# watches it to "complete", stops another (whole frames, status 130 in the catalogue), runs a
# plan of two runs and a pause, and changes adc.dro with its diff and history; the token is
# never written anywhere but to the monitor's standard output.
#
# usage: control_page_test.py BIN_DIR    (skips, with exit status 77, without Selenium or Chromium)
import json
import os
import re
import shutil
import signal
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
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
except ImportError:
    print("no Selenium (Debian's python3-selenium; scripts/setup.sh installs it): skipped")
    sys.exit(SKIP)
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
if not os.access(CHROMEDRIVER, os.X_OK) or not CHROMIUM:
    print("no Chromium or chromium-driver (scripts/setup.sh installs them): skipped")
    sys.exit(SKIP)

# The longest a test waits for what it needs, in seconds (2 cores, a sanitizer build, other
# tests beside); a wait ends as soon as what it waits for is there.
PATIENCE = 120
DENSE = 168960


def until(done, seconds=PATIENCE, what="the condition"):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = done()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def workdir():
    d = tempfile.mkdtemp(prefix="pixdaq-control-")
    subprocess.run([os.path.join(BIN, "daq_workdir"), d], cwd=d, capture_output=True, check=True)
    conf = os.path.join(d, "emulator.conf")
    with open(conf) as f:
        lines = [l for l in f.read().splitlines() if not l.strip().startswith("sleep_scale")]
    with open(conf, "w") as f:
        f.write("\n".join(lines + ["sleep_scale = 0"]) + "\n")
    return d


def pace_card(d, seconds):
    """Each acquisition of the card waits a moment, so that a run lasts long enough to stop."""
    real = os.path.join(BIN, "emulator", "rorc_receive")
    script = os.path.join(d, "rorc_receive")
    os.remove(script)
    with open(script, "w") as f:
        f.write("#!/bin/sh\nsleep %s\nexec '%s' \"$@\"\n" % (seconds, real))
    os.chmod(script, 0o755)


def runs(d):
    out = subprocess.run([os.path.join(BIN, "daq_run"), "--list", "--json"], cwd=d, capture_output=True, text=True)
    return [json.loads(l) for l in out.stdout.splitlines()]


class Monitor:
    def __init__(self, d):
        self.out = tempfile.TemporaryFile(mode="w+")
        self.err = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([os.path.join(BIN, "daq_monitor"), d, "--port", "0", "--control"], cwd=d,
                                     stdout=self.out, stderr=self.err, text=True)

        def login():
            self.out.seek(0)
            return re.search(r"log in at (http://\S+/)\?token=([0-9a-f]{64})\n", self.out.read())
        m = until(login, what="the login URL")
        self.url, self.token = m.group(1), m.group(2)

    def text(self):
        self.out.seek(0)
        self.err.seek(0)
        return self.out.read(), self.err.read()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(PATIENCE)
        self.out.close()
        self.err.close()


class ControlPageTest(unittest.TestCase):
    def setUp(self):
        self.d = workdir()
        self.profile = tempfile.mkdtemp(prefix="pixdaq-chromium-")
        o = webdriver.ChromeOptions()
        o.binary_location = CHROMIUM
        for a in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--user-data-dir=" + self.profile]:
            o.add_argument(a)
        if os.geteuid() == 0:
            o.add_argument("--no-sandbox")
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=o)
        self.driver.set_page_load_timeout(PATIENCE)
        self.monitor = None

    def tearDown(self):
        self.driver.quit()
        if self.monitor:
            self.monitor.stop()
        shutil.rmtree(self.profile, ignore_errors=True)
        shutil.rmtree(self.d, ignore_errors=True)

    def log_in(self):
        self.monitor = Monitor(self.d)
        self.driver.get(self.monitor.url + "?token=" + self.monitor.token)
        until(lambda: self.driver.find_elements(By.ID, "ctl-start"), what="the control panel")

    def el(self, id):
        return self.driver.find_element(By.ID, id)

    def data(self, id, key):
        return self.el(id).get_attribute("data-" + key)

    def start(self, program, args, note=""):
        until(lambda: len(Select(self.el("ctl-program")).options) > 0, what="the programs")
        Select(self.el("ctl-program")).select_by_value(program)
        for id, text in (("ctl-args", args), ("ctl-note", note)):
            self.el(id).clear()
            self.el(id).send_keys(text)
        self.el("ctl-start").click()

    def test_login_start_to_complete_and_stop(self):
        self.log_in()
        # The address bar lost the token; the cookie is out of the page's reach.
        self.assertEqual(self.driver.current_url, self.monitor.url)
        self.assertNotIn("pixdaq_session", self.driver.execute_script("return document.cookie"))
        cookie = [c for c in self.driver.get_cookies() if c["name"].startswith("pixdaq_session_")]
        self.assertEqual(len(cookie), 1)
        self.assertTrue(cookie[0]["httpOnly"])
        self.assertEqual(cookie[0]["sameSite"], "Strict")

        self.start("grab_plain_tagged_dense", "first 5", "the first run")
        until(lambda: self.data("ctl-last", "complete") == "true", what="the run's end, complete")
        self.assertEqual(self.data("ctl-last", "status"), "0")
        until(lambda: self.driver.execute_script("return document.body.dataset.verdict") == "complete 5/5",
              what="the file's verdict")
        self.assertEqual(os.path.getsize(os.path.join(self.d, "first_raw_d_5.bin")), 5 * DENSE)

        pace_card(self.d, 0.3)
        self.start("grab_plain_tagged_dense", "second 100000", "to be stopped")
        until(lambda: self.data("ctl-state", "state") == "running", what="the run")
        path = os.path.join(self.d, "second_raw_d_100000.bin")
        until(lambda: os.path.exists(path) and os.path.getsize(path) >= DENSE, what="a frame")
        # A second run while this one runs is refused, with who holds the directory.
        until(lambda: "held by grab_plain_tagged_dense second" in
              self.driver.execute_async_script(
                  "const done = arguments[0]; fetch('/api/control/state').then(r => r.json())"
                  ".then(s => done(s.holder ? 'held by ' + s.holder : ''))"), what="the lock")
        self.start("noise_scan", "1")
        until(lambda: "runs: grab_plain_tagged_dense second 100000" in self.el("ctl-message").text,
              what="the refusal")
        self.el("ctl-stop").click()
        until(lambda: self.data("ctl-last", "status") == "130", what="the stop")
        self.assertEqual(self.data("ctl-last", "complete"), "false")
        self.assertEqual(os.path.getsize(path) % DENSE, 0)
        recorded = runs(self.d)
        self.assertEqual([r["args"] for r in recorded], [["first", "5"], ["second", "100000"]])
        self.assertEqual(recorded[1]["exit_status"], 130)
        self.assertEqual(recorded[1]["note"], "to be stopped")
        self.assertFalse(os.path.exists(os.path.join(self.d, "hotpixel0.dro")))

        # The token: on standard output, nowhere else.
        out, err = self.monitor.text()
        self.assertIn(self.monitor.token, out)
        self.assertNotIn(self.monitor.token, err)
        for root, _, files in os.walk(self.d):
            for f in files:
                with open(os.path.join(root, f), "rb") as fh:
                    self.assertNotIn(self.monitor.token.encode(), fh.read(), f)

    def test_a_plan_of_two_runs_and_a_pause(self):
        os.mkdir(os.path.join(self.d, "plans"))
        with open(os.path.join(self.d, "plans", "morning.plan"), "w") as f:
            f.write("# two runs and a pause\nrun grab_plain_tagged_dense p1 3 -- the first\npause 1\n"
                    "run grab_plain_tagged_sparse p2 4 -- the second\n")
        with open(os.path.join(self.d, "plans", "broken.plan"), "w") as f:
            f.write("run grab_plain_tagged_dense p1 3\nrun rm -rf /\n")
        with open(os.path.join(self.d, "plans", "bad.plan"), "w") as f:
            f.write("run noise_map\nrun grab_plain_tagged_dense never 3\n")
        self.log_in()
        until(lambda: self.driver.find_elements(By.CSS_SELECTOR, "#ctl-plans li[data-plan=morning] button"),
              what="the plans")
        broken = self.driver.find_element(By.CSS_SELECTOR, "#ctl-plans li[data-plan=broken]")
        self.assertIn("plans/broken.plan:2:", broken.text)
        self.assertFalse(broken.find_element(By.TAG_NAME, "button").is_enabled())
        self.driver.find_element(By.CSS_SELECTOR, "#ctl-plans li[data-plan=morning] button").click()
        until(lambda: self.data("ctl-plan-state", "state") == "done", what="the plan's end")
        recorded = runs(self.d)
        self.assertEqual([(r["program"], r["args"], r["note"]) for r in recorded],
                         [("grab_plain_tagged_dense", ["p1", "3"], "the first"),
                          ("grab_plain_tagged_sparse", ["p2", "4"], "the second")])
        # The pause between them: the second began at least a second after the first ended.
        stamp = lambda t: time.mktime(time.strptime(t[:19], "%Y-%m-%dT%H:%M:%S")) + float("0" + t[19:-1])
        self.assertGreaterEqual(stamp(recorded[1]["started"]) - stamp(recorded[0]["ended"]), 1.0)
        # A step that ends badly stops the plan with an alarm.
        self.driver.find_element(By.CSS_SELECTOR, "#ctl-plans li[data-plan=bad] button").click()
        until(lambda: self.data("ctl-plan-state", "state") == "failed", what="the failed plan")
        self.assertIn("step 1 (noise_map) ended badly", self.el("ctl-plan-state").text)
        self.assertFalse(os.path.exists(os.path.join(self.d, "never_raw_d_3.bin")))
        alarms = subprocess.run(["/usr/bin/python3", "-c",
                                 "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("
                                 "'SELECT condition, text FROM alarms').fetchall())",
                                 os.path.join(self.d, "runs.sqlite")], capture_output=True, text=True)
        self.assertIn("plan bad: step 1 (noise_map) ended badly", alarms.stdout)
        until(lambda: "plan bad: step 1 (noise_map) ended badly" in self.el("ctl-alarms").text, what="the alarm shown")

    def test_a_configuration_changed_with_its_diff_and_history(self):
        with open(os.path.join(self.d, "adc.dro")) as f:
            before = f.read()
        self.log_in()
        # A run with the file as it is, so that the catalogue keeps it.
        self.start("grab_plain_tagged_dense", "c 1")
        until(lambda: self.data("ctl-last", "complete") == "true", what="the run")
        Select(self.el("ctl-config-name")).select_by_value("adc.dro")
        until(lambda: self.el("ctl-config-text").get_attribute("value") == before, what="the file's content")
        self.el("ctl-config-text").send_keys("0x00200001\n")
        until(lambda: "+ 0x00200001" in self.el("ctl-config-diff").text, what="the diff")
        self.el("ctl-config-save").click()
        until(lambda: "adc.dro written" in self.el("ctl-message").text, what="the change")
        with open(os.path.join(self.d, "adc.dro")) as f:
            self.assertEqual(f.read(), before + "0x00200001\n")
        until(lambda: len(self.driver.find_elements(By.CSS_SELECTOR, "#ctl-config-history li")) == 2,
              what="the history")
        items = self.driver.find_elements(By.CSS_SELECTOR, "#ctl-config-history li")
        self.assertIn("(the file now)", items[0].text)
        self.assertIn("written from the page", items[0].text)
        self.assertIn("run 1", items[1].text)
        items[1].find_element(By.TAG_NAME, "button").click()
        until(lambda: self.el("ctl-config-version").text == before.strip(), what="the old version")
        until(lambda: any("config" == r.find_elements(By.TAG_NAME, "td")[1].text
                          for r in self.driver.find_elements(By.CSS_SELECTOR, "#ctl-actions tr")),
              what="the change among the actions")


if __name__ == "__main__":
    unittest.main(verbosity=2)
