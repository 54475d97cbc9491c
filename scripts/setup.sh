#!/usr/bin/env bash
# Installs from Debian's packages what building and testing the toolkit needs and a fresh
# Debian 12 machine lacks. Does nothing when everything is there. Used by scripts/demo.sh,
# scripts/test.sh and CI.
#
# usage: scripts/setup.sh
set -euo pipefail

packages=(
  cmake g++ ninja-build make pkg-config  # the build
  g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user-static  # scripts/cross.sh: the core built for ARM, run under qemu-user
  libgtest-dev libgmock-dev              # the tests
  libbenchmark-dev                       # the micro-benchmarks
  libhwy-dev                             # bench/highway: the group reader on Highway, for comparison
  libpng-dev                             # frame_png's pictures
  clang libclang-rt-14-dev               # the libFuzzer targets and their sanitizer runtime
  clang-format                           # scripts/format.sh: the sources checked against .clang-format
  libcli11-dev                           # every program's command line and help
  libcpp-httplib-dev                     # daq_monitor's HTTP server
  help2man                               # the man pages, made from each program's --help
  nlohmann-json3-dev                     # the monitor's JSON answers and samples headers, and reading them in its tests
  libsqlite3-dev                         # the run catalogue (catalogue/) that daq_run writes
  libxxhash-dev                          # daq_run's content hash of the files a run writes
  libhdf5-dev libdeflate-dev             # frame_export's HDF5 files, their frames deflated by libdeflate
  hdf5-tools python3-h5py python3-numpy  # reading the exported files back in its tests
  python3-silx                           # a generic NeXus viewer: the exports checked as silx reads and draws them (tests/export/silx_test.py)
  chromium                               # the monitor's browser test and the demo's screenshot
  chromium-driver python3-selenium       # driving Chromium in the monitor's page tests (tests/monitor/page_test.py)
  e2fsprogs                              # mkfs.ext4: the whole-second file system of the stale-dump test
  build-essential dpkg-dev debhelper     # the Debian package (scripts/package.sh)
  lintian                                # its check
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0

echo "== installing from Debian's packages: ${missing[*]}" >&2
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then
    as_root=(sudo)
  else
    echo "scripts/setup.sh: these packages are missing and this user cannot install them: ${missing[*]}" >&2
    exit 1
  fi
fi
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
