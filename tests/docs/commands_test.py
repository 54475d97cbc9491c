#!/usr/bin/python3
"""The commands shown in README.md and docs/*.md run as they stand there.

Every fenced block of the documents names its language: sh (commands), python (recipes) or text.
Each sh and python block runs in a fresh working directory laid out on the emulated card by
daq_workdir, with its settings at their defaults, the build's programs on PATH (as once
installed) and build/ leading to the build under test (as in a checkout), and must end with
status 0 within a deadline. The files a block reads and does not make itself (run_raw_d_100.bin,
hot.dro, run1/, ...) are made first by the toolkit's own programs, from the table GIVEN. The few
commands that build the tree, run this suite, benchmark or serve a browser are listed in
EXCEPTED with the reason; an exception that no document shows any more fails the test, so that
a changed command is run, or its exception renewed.

usage: commands_test.py SOURCE_DIR BIN_DIR BUILD_DIR
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE, BIN, BUILD = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)
DOCUMENTS = ["README.md"] + ["docs/" + f for f in sorted(os.listdir(os.path.join(SOURCE, "docs")))
                             if f.endswith(".md")] if SOURCE else []
# Generous: a block runs a few thousand frames at most, under the sanitizers on a slow machine too.
DEADLINE = 300

# What a block may take as given: the file (or directory), the command that makes it in the
# working directory, and the given files that command reads.
GIVEN = {
    "run1": ("daq_workdir run1", []),
    "run_raw_d_100.bin": ("grab_plain_tagged_dense run 100", []),
    "run_raw_d_500.bin": ("grab_plain_tagged_dense run 500", []),
    "run_raw_100.bin": ("grab_plain_tagged_sparse run 100", []),
    "run_raw_5.txt": ("grab_plain_tagged_text run 5", []),
    "run_cds_5.txt": ("grab_delta_tagged_text run 5", []),
    "trig_raw_20.bin": ("burst_fixed_sparse trig 20", []),
    "trig_raw_50.bin": ("burst_fixed_sparse trig 50", []),
    "demo_raw_d_20.bin": ("grab_plain_tagged_dense demo 20", []),
    "demo_cds_20.bin": ("grab_delta_strict_sparse demo 20", []),
    "hotpixel0.dro": ("noise_scan 20", []),
    "rms0.dro": ("noise_map", ["hotpixel0.dro"]),
    "hot.dro": ("noise_mask 15", ["rms0.dro"]),
    "demo.h5": ("frame_export demo_raw_d_20.bin demo_cds_20.bin rms0.dro hot.dro -o demo.h5",
                ["demo_raw_d_20.bin", "demo_cds_20.bin", "rms0.dro", "hot.dro"]),
    # A source run of the emulated card (docs/physics.md), its truth, clusters and calibration.
    "fe55_cds_d_400.bin": ("sed -i -e 's/^bursts = .*/bursts = 20 20 20 20 20/' -e 's/^source_rate = .*/source_rate = 8/' "
                           "-e 's/^source_truth = .*/source_truth = truth.csv/' emulator.conf && "
                           "grab_delta_strict_dense fe55 400", []),
    "truth.csv": ("test -s truth.csv", ["fe55_cds_d_400.bin"]),
    "fe55.h5": ("frame_clusters fe55_cds_d_400.bin -o fe55.h5", ["fe55_cds_d_400.bin"]),
    "fe55.json": ("frame_calibrate fe55.h5 -o fe55.json", ["fe55.h5"]),
}

CI = "CI runs it (.ci/run)"
SUITE = "builds the tree or runs this test suite itself"
BENCH = "a benchmark or a long run: minutes"
EXCEPTED = {
    "scripts/demo.sh": CI,
    "scripts/test.sh": CI,
    "scripts/package.sh": CI,
    "tests/fuzz/run.sh 10": CI,
    "bash .ci/run": "CI itself",
    "cmake --workflow --preset test": SUITE,
    "cmake --workflow --preset asan": SUITE,
    "cmake --workflow --preset clang": SUITE,
    "scripts/cross.sh": CI,
    "scripts/format.sh": CI,
    "scripts/format.sh --fix": "formats the tree in place",
    "ctest --preset release -R Burst": SUITE,
    'ctest --preset release -j "$(nproc)"': SUITE,
    "cmake --preset release && cmake --build build -j": SUITE,
    "cmake --preset release && cmake --build build -j && bench/compare.sh": BENCH,
    "cmake -S . -B build-avx2 -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXDAQ_BENCH=ON -DPIXDAQ_NO_AVX512=ON": SUITE,
    "cmake -S . -B build-sse4 -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXDAQ_BENCH=ON -DPIXDAQ_NO_AVX2=ON": SUITE,
    "cmake -S . -B build-plain -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXDAQ_BENCH=ON -DPIXDAQ_SCALAR_ONLY=ON": SUITE,
    'cmake --build build-sse4 -j && ROUNDS=21 SPELLINGS="minimal padded mixed upper" bench/compare.sh build-sse4': BENCH,
    "build/bin/bench/bench_stream": BENCH,
    "bench/daq_run.sh": BENCH,
    "hyperfine -N -w 3 -r 41 'build/bin/daq_run grab_plain_tagged_dense r 1000' "
    "'build/bin/grab_plain_tagged_dense r 1000'": BENCH,
    "hyperfine -N 'build/bin/daq_run grab_plain_tagged_dense r 1000' 'build/bin/grab_plain_tagged_dense r 1000'": BENCH,
    "bench/export.sh": BENCH,
    "bench/stop_test.sh build 100": BENCH,
    "bench/valgrind_all.sh build": BENCH,
    "FUZZ_JOBS=3 tests/fuzz/run.sh 2400 fuzz_decode": BENCH,
    "tests/fuzz/run.sh 1": SUITE,
    "FUZZ_SKIP_BUILD=1 FUZZ_JOBS=2 tests/fuzz/run.sh 2400 fuzz_decode &": BENCH,
    "FUZZ_SKIP_BUILD=1 FUZZ_JOBS=2 tests/fuzz/run.sh 2400 fuzz_differential &": BENCH,
    "FUZZ_SKIP_BUILD=1 tests/fuzz/run.sh 2400 fuzz_differential_avx2 &": BENCH,
    "FUZZ_SKIP_BUILD=1 tests/fuzz/run.sh 2400 fuzz_differential_sse4 &": BENCH,
    "FUZZ_SKIP_BUILD=1 tests/fuzz/run.sh 2400 fuzz_differential_scalar &": BENCH,
    "build/bin/daq_monitor run1": "a server for a browser, which runs until stopped (tests/monitor cover it)",
}


def blocks(document):
    """The fenced blocks of a document: (line of the fence, language, text)."""
    with open(os.path.join(SOURCE, document), encoding="utf-8") as f:
        found, lines = [], f.read().split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^```(.*)$", lines[i])
        if m:
            end = i + 1
            while end < len(lines) and lines[end] != "```":
                end += 1
            found.append((i + 1, m.group(1).strip(), "\n".join(lines[i + 1:end])))
            i = end
        i += 1
    return found


def commands(text):
    """The commands of a shell block: its lines, continued lines joined, blank lines left out."""
    out, pending = [], ""
    for line in text.split("\n"):
        if line.endswith("\\"):
            pending += line[:-1].rstrip() + " "
            continue
        line = (pending + line.strip()).strip()
        pending = ""
        if line:
            out.append(line)
    return out


def without_comment(command):
    return re.sub(r"(^|\s)#.*$", "", command).strip()


def names(text):
    """The given files that a text names: its words that GIVEN knows."""
    return [w for w in re.findall(r"[\w./-]+", text) if w.rstrip("/") in GIVEN]


class Commands(unittest.TestCase):
    used = set()

    def setUp(self):
        self.dirs = []

    def tearDown(self):
        for d in self.dirs:
            shutil.rmtree(d, ignore_errors=True)

    def run_in(self, d, argv, what):
        env = dict(os.environ, PATH=BIN + os.pathsep + os.environ.get("PATH", ""))
        p = subprocess.Popen(argv, cwd=d, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, start_new_session=True)
        try:
            out, _ = p.communicate(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            out, _ = p.communicate()
            self.fail("%s: no end within %d s; it printed:\n%s" % (what, DEADLINE, out.decode(errors="replace")[-3000:]))
        text = out.decode(errors="replace")
        self.assertEqual(p.returncode, 0, "%s: status %d; it printed:\n%s" % (what, p.returncode, text[-3000:]))
        return text

    def workdir(self):
        """A fresh working directory on the emulated card, with build/ leading to the build."""
        d = tempfile.mkdtemp(prefix="pixdaq-docs-")
        self.dirs.append(d)
        self.run_in(d, [os.path.join(BIN, "daq_workdir"), "."], "daq_workdir")
        os.symlink(BUILD, os.path.join(d, "build"))
        return d

    def give(self, d, name, made_by_block):
        name = name.rstrip("/")
        command, needs = GIVEN[name]
        if os.path.exists(os.path.join(d, name)) or command in made_by_block:
            return
        for n in needs:
            self.give(d, n, made_by_block)
        self.run_in(d, ["sh", "-c", command], "making the given %s (%s)" % (name, command))

    def run_block(self, document, line, language, text):
        where = "%s:%d" % (document, line)
        began = time.monotonic()
        try:
            self.run_block_in(self.workdir(), where, language, text)
        finally:
            shutil.rmtree(self.dirs.pop(), ignore_errors=True)
        print("%s: %.1f s" % (where, time.monotonic() - began))

    def run_block_in(self, d, where, language, text):
        if language == "sh":
            run = []
            for c in commands(text):
                if without_comment(c) in EXCEPTED:
                    Commands.used.add(without_comment(c))
                else:
                    run.append(c)
            if not run:
                return
            body = "\n".join(run)
            for n in names("\n".join(without_comment(c) for c in run)):
                self.give(d, n, body)
            script = ("set -e -o pipefail\ntrap 'echo \"commands_test: status $? from: $BASH_COMMAND\" >&2' ERR\n"
                      + body + "\n")
            self.run_in(d, ["bash", "-c", script], where)
        else:
            try:
                modules = re.findall(r"^import (\w+)", text, re.M)
                subprocess.run(["/usr/bin/python3", "-c", "; ".join("import " + m for m in modules)], check=True,
                               capture_output=True)
            except subprocess.CalledProcessError:
                print("%s: skipped, /usr/bin/python3 lacks one of %s" % (where, ", ".join(modules)))
                return
            for n in names(text):
                self.give(d, n, "")
            with open(os.path.join(d, "recipe.py"), "w") as f:
                f.write(text + "\n")
            self.run_in(d, ["/usr/bin/python3", "recipe.py"], where)

    def test_every_block_names_its_language(self):
        for document in DOCUMENTS:
            for line, language, _ in blocks(document):
                self.assertIn(language, ("sh", "python", "text"),
                              "%s:%d: a fenced block is sh (commands), python or text" % (document, line))

    def test_the_commands_of_every_document(self):
        ran = 0
        for document in DOCUMENTS:
            for line, language, text in blocks(document):
                if language in ("sh", "python"):
                    with self.subTest(block="%s:%d" % (document, line)):
                        self.run_block(document, line, language, text)
                        ran += 1
        self.assertGreater(ran, 10)
        stale = sorted(set(EXCEPTED) - Commands.used)
        self.assertEqual(stale, [], "exceptions that no document shows any more")


if __name__ == "__main__":
    if not SOURCE:
        sys.exit(__doc__)
    unittest.main(argv=sys.argv[:1], verbosity=2)
