#!/usr/bin/env bash
# Builds the toolkit and runs every test (the release preset), installing first what a fresh
# Debian 12 machine lacks. The build runs on every core, and as many tests at a time as there are
# cores this process may use (CTEST_PARALLEL_LEVEL, when set, says otherwise).
#
# usage: scripts/test.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
scripts/setup.sh
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
exec cmake --workflow --preset test
