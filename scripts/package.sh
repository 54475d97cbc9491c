#!/usr/bin/env bash
# Makes the Debian package from debian/ and checks it with lintian. The sources (those git
# tracks, and new ones it does not ignore) are copied into OUT and built there by
# dpkg-buildpackage (binary packages only, unsigned), so nothing is written into the source
# tree. Fails when the build fails or lintian finds an error; prints lintian's report.
#
# usage: scripts/package.sh [OUT]     (default OUT: build-deb; a new directory, or an earlier OUT,
#                                      which is emptied first)
# OUT then holds pixdaq_VERSION_ARCH.deb, pixdaq-dbgsym_VERSION_ARCH.deb (the detached
# debugging symbols), the .buildinfo and .changes files, build.log and lintian.txt. The build
# runs on $CMAKE_BUILD_PARALLEL_LEVEL cores, or on all of them.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$(realpath -m "${1:-$root/build-deb}")
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
die() { echo "package.sh: $*" >&2; exit 1; }

"$root/scripts/setup.sh"

# The changelog's version is the one the build declares, with the package's revision.
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
declared=$(sed -n 's/^project(pixdaq VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ "${version%-*}" = "$declared" ] ||
  die "debian/changelog is at $version, CMakeLists.txt declares $declared: add a changelog entry (dch -v $declared-1)"

case $out/ in "$root"/build-*/ | "$root"/build/*) ;; "$root"/*) die "$out is in the source tree: give a directory outside it, or build-NAME" ;; esac
# Emptied only when it is empty or an earlier output of this script.
if [ -e "$out" ] && [ -n "$(ls -A "$out" 2>/dev/null)" ] && [ ! -e "$out/build.log" ]; then
  die "$out holds files that are not an earlier package build: give a new directory"
fi
rm -rf "$out"
src=$out/pixdaq-${version%-*}
mkdir -p "$src"
echo "== copying the sources into $src"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$root/$f" ] || [ -L "$root/$f" ] && printf '%s\0' "$f"; done |
    tar -C "$root" --null -T - -cf - | tar -C "$src" -xf -
else
  tar -C "$root" --exclude='./build' --exclude='./build-*' -cf - . | tar -C "$src" -xf -
fi

echo "== building the package (dpkg-buildpackage -b, $jobs jobs; the log in $out/build.log)"
if ! (cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
      dpkg-buildpackage -b -us -uc) >"$out/build.log" 2>&1; then
  tail -n 40 "$out/build.log" >&2
  die "the package build failed (the whole log: $out/build.log)"
fi
rm -rf "$src"
changes=$(ls "$out"/*.changes)
for f in "$out"/*.deb "$out"/*.ddeb; do [ -e "$f" ] && echo "   $f: $(stat -c %s "$f") bytes"; done

echo "== lintian"
status=0
lintian --fail-on error --display-info --pedantic "$changes" >"$out/lintian.txt" 2>&1 || status=$?
if [ -s "$out/lintian.txt" ]; then sed 's/^/   /' "$out/lintian.txt"; else echo "   (nothing to report)"; fi
((status == 0)) || die "lintian found errors (status $status)"
echo "== the package: $(ls "$out"/pixdaq_*.deb)"
