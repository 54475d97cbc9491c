#!/usr/bin/env bash
# tests/fuzz/run.sh [SECONDS [TARGET...]]: builds the fuzz targets with clang and runs each for
# SECONDS (default 10) on its seed corpus, then prints executions and crashes per target.
# Fails when a target crashed (a sanitizer report, a failed check, a timeout or running out of
# memory); the inputs that did it are kept in the build directory's fuzz-artifacts/.
#
# Environment:
#   FUZZ_BUILD  build directory (default: build-fuzz in the repository)
#   FUZZ_JOBS   fuzzer processes per target, run in parallel (default 1); each runs SECONDS
#   FUZZ_ARGS   further libFuzzer options, e.g. "-only_ascii=1"
#   FUZZ_SKIP_BUILD=1  run what the build directory holds (for several runs at once)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-10}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(fuzz_decode fuzz_differential fuzz_differential_avx2 fuzz_differential_sse4
  fuzz_differential_scalar fuzz_map fuzz_formats fuzz_request)
build=${FUZZ_BUILD:-$root/build-fuzz}
jobs=${FUZZ_JOBS:-1}
parallel=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

export CC=${CC:-clang} CXX=${CXX:-clang++}

configure_and_build() {
  echo "== configuring $build with $CXX"
  mkdir -p "$build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIXDAQ_FUZZ=ON -DPIXDAQ_TESTS=OFF \
    -DPIXDAQ_BENCH=OFF >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
  if ! cmake --build "$build" --target help | grep fuzz_decode >/dev/null; then
    # The project does not take in tests/fuzz: build the targets from that directory alone.
    echo "-- the project has no fuzz targets; configuring tests/fuzz alone"
    build=$build/alone
    mkdir -p "$build"
    cmake -S "$root/tests/fuzz" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1 ||
      { cat "$build/configure.log"; exit 1; }
  fi
  echo "== building ${targets[*]}"
  cmake --build "$build" -j "$parallel" --target "${targets[@]}"
}

if [[ ${FUZZ_SKIP_BUILD:-} == 1 ]]; then
  [[ -x $build/bin/fuzz/${targets[0]} ]] || build=$build/alone
else
  configure_and_build
fi

failed=0
summary=()
for t in "${targets[@]}"; do
  work=$build/fuzz-work/$t
  corpus=$build/fuzz-corpus/$t
  seeds=$root/tests/fuzz/corpus/${t%_scalar}
  seeds=${seeds%_avx2}
  seeds=${seeds%_sse4}
  artifacts=$build/fuzz-artifacts/$t
  mkdir -p "$work" "$corpus" "$artifacts"
  rm -f "$work"/fuzz-*.log
  before=$(find "$artifacts" -type f | wc -l)
  echo "== $t: $seconds s, $jobs process(es)"
  # Options: inputs up to 4 KiB (expanded in the target), 10 s per input at most, fast inputs
  # preferred (a few take whole frames), final statistics for the summary below.
  options=(-max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=4096
           -entropic_scale_per_exec_time=1 -print_final_stats=1 -artifact_prefix="$artifacts/")
  # shellcheck disable=SC2206
  options+=(${FUZZ_ARGS:-})
  status=0
  if ((jobs > 1)); then
    (cd "$work" && "$build/bin/fuzz/$t" "${options[@]}" -jobs="$jobs" -workers="$jobs" \
      "$corpus" "$seeds" >"$work/driver.log" 2>&1) || status=$?
  else
    (cd "$work" && "$build/bin/fuzz/$t" "${options[@]}" "$corpus" "$seeds" \
      >"$work/fuzz-0.log" 2>&1) || status=$?
  fi
  executions=$(cat "$work"/fuzz-*.log | awk '/stat::number_of_executed_units:/ {n += $2} END {print n + 0}')
  crashes=$(($(find "$artifacts" -type f | wc -l) - before))
  if ((status != 0 && crashes == 0)); then crashes=1; fi  # died without leaving an input
  summary+=("$(printf '%-25s %10d executions  %d crash(es)  corpus %d inputs' "$t" "$executions" "$crashes" \
    "$(find "$corpus" -type f | wc -l)")")
  if ((crashes > 0)); then
    failed=1
    echo "-- $t crashed; the reports:"
    grep -h -E -A12 '^fuzz: |ERROR: |runtime error|Test unit written|SUMMARY' "$work"/fuzz-*.log | head -80 || true
  fi
done

echo "== summary ($seconds s per target)"
printf '%s\n' "${summary[@]}"
if ((failed)); then
  echo "== fuzzing found crashes; inputs in $build/fuzz-artifacts/"
  exit 1
fi
