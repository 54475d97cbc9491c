#!/usr/bin/env bash
# Builds the toolkit and runs every test (the release preset), installing first what a fresh
# Debian 12 machine lacks. The build runs on every core, the tests eight at a time (the test
# presets' jobs).
#
# usage: scripts/test.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
scripts/setup.sh
exec cmake --workflow --preset test
