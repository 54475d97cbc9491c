#!/usr/bin/python3
# What a monitor page costs during a dense run at full speed: the recorder's time alone and
# watched by daq_monitor with a page open in headless Chromium (runs alternating, medians), the
# monitor's CPU while it watches, and the bytes the page fetches per update.
#
# usage: bench/monitor_cost.py [--bin build/bin] [--runs 5] [--frames 2000] [--keep] [--serve]
#   --serve  lays out the two directories, opens the page on the watched one and waits (Ctrl-C
#            ends it), printing the two commands to time side by side with a tool of your own,
#            for example: hyperfine 'cd A && ./run' 'cd B && ./run'
# The emulated card makes a dump of 100 frames at every acquisition, as fast as it can (the
# recorder's full speed on this card); with --keep it hands out one dump again and again
# (keep_dump), so that the recorder runs at the speed of its decoding and writing alone.
# Needs python3-selenium and chromium-driver.
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

ap = argparse.ArgumentParser()
ap.add_argument("--bin", default="build/bin")
ap.add_argument("--runs", type=int, default=5)
ap.add_argument("--frames", type=int, default=2000)
ap.add_argument("--serve", action="store_true")
ap.add_argument("--keep", action="store_true", help="the card hands out one dump again and again (keep_dump)")
opt = ap.parse_args()
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # ends through the clean-up below
BIN = os.path.abspath(opt.bin)
TICK = os.sysconf("SC_CLK_TCK")


def card(d):
    subprocess.run([os.path.join(BIN, "daq_workdir"), d], check=True, capture_output=True)
    conf = os.path.join(d, "emulator.conf")
    text = open(conf).read()
    text = re.sub(r"(?m)^bursts = .*$", "bursts = 100", text)
    text = re.sub(r"(?m)^keep_dump = .*$", "keep_dump = %d" % opt.keep, text)
    text = re.sub(r"(?m)^sleep_scale = .*$", "sleep_scale = 0", text)
    open(conf, "w").write(text)
    with open(os.path.join(d, "run"), "w") as f:
        f.write("#!/bin/sh\nexec '%s' bench %d >/dev/null\n" % (os.path.join(BIN, "grab_plain_tagged_dense"), opt.frames))
    os.chmod(os.path.join(d, "run"), 0o755)


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def browser_cpu(profile):
    """CPU seconds of Chromium's processes (those started with our profile)."""
    total = 0.0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if profile.encode() in open("/proc/%s/cmdline" % pid, "rb").read():
                total += cpu_seconds(int(pid))
        except OSError:
            pass
    return total


def record(d):
    out = os.path.join(d, "bench_raw_d_%d.bin" % opt.frames)
    if os.path.exists(out):
        os.remove(out)
    start = time.monotonic()
    subprocess.run([os.path.join(d, "run")], cwd=d, check=True)
    return time.monotonic() - start


root = tempfile.mkdtemp(prefix="pixdaq-monitor-cost-")
alone, watched = os.path.join(root, "alone"), os.path.join(root, "watched")
card(alone)
card(watched)
monitor = subprocess.Popen([os.path.join(BIN, "daq_monitor"), watched, "--port", "0"], stderr=subprocess.PIPE, text=True)
url = re.search(r"on (http://\S+/)", monitor.stderr.readline()).group(1)
profile = tempfile.mkdtemp(prefix="pixdaq-chromium-")
o = webdriver.ChromeOptions()
for a in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
          "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile]:
    o.add_argument(a)
if os.geteuid() == 0:
    o.add_argument("--no-sandbox")
browser = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"), options=o)
browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {"width": 1400, "height": 1000, "deviceScaleFactor": 1, "mobile": False})
try:
    record(watched)  # a file for the page to follow from the start
    browser.get(url)
    time.sleep(2)
    if opt.serve:
        print("watched by %s with a page open: %s\nalone: %s\ntime each with its ./run; Ctrl-C ends" % (url, watched, alone))
        while True:
            signal.pause()
    times = {"alone": [], "watched": []}
    cpu, page_cpu, sent, updates = [], [], [], []
    for r in range(opt.runs):
        for what in (("alone", "watched") if r % 2 == 0 else ("watched", "alone")):
            if what == "alone":
                times["alone"].append(record(alone))
                continue
            browser.execute_script("performance.clearResourceTimings(); performance.setResourceTimingBufferSize(100000);")
            u0 = int(browser.execute_script("return document.body.dataset.updates"))
            c0, p0 = cpu_seconds(monitor.pid), browser_cpu(profile)
            seconds = record(watched)
            time.sleep(0.3)  # the last figures of the run
            cpu.append((cpu_seconds(monitor.pid) - c0) / seconds)
            page_cpu.append((browser_cpu(profile) - p0) / seconds)
            times["watched"].append(seconds)
            n = int(browser.execute_script("return document.body.dataset.updates")) - u0
            b = browser.execute_script(
                "return performance.getEntriesByType('resource').reduce((s, e) => s + e.transferSize, 0)")
            updates.append(n)
            sent.append(b / max(1, n))
    a, w = statistics.median(times["alone"]), statistics.median(times["watched"])
    ratios = [wt / at for at, wt in zip(times["alone"], times["watched"])]
    print("dense run of %d frames, %d runs each, alternating" % (opt.frames, opt.runs))
    print("recorder alone:   median %.3f s  (%s)" % (a, ", ".join("%.3f" % t for t in times["alone"])))
    print("recorder watched: median %.3f s  (%s)" % (w, ", ".join("%.3f" % t for t in times["watched"])))
    print("watched / alone: median of medians %.3f, median of pairs %.3f" % (w / a, statistics.median(ratios)))
    print("frames/s alone %.0f, watched %.0f" % (opt.frames / a, opt.frames / w))
    print("monitor CPU while watching: median %.1f %% of one core (%s)" %
          (100 * statistics.median(cpu), ", ".join("%.1f" % (100 * c) for c in cpu)))
    print("Chromium with the page: median %.1f %% of one core" % (100 * statistics.median(page_cpu)))
    print("page: median %.0f updates a run, %.0f bytes fetched per update" % (statistics.median(updates), statistics.median(sent)))
finally:
    browser.quit()
    monitor.send_signal(signal.SIGTERM)
    monitor.wait(10)
    shutil.rmtree(profile, ignore_errors=True)
    shutil.rmtree(root, ignore_errors=True)
