#!/usr/bin/env bash
# Builds the toolkit and runs every test (the release preset), installing first what a fresh
# Debian 12 machine lacks. Builds and tests run on every core.
#
# usage: tools/test.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
tools/setup.sh
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
exec cmake --workflow --preset test
