#!/usr/bin/env bash
# Where a recorder's time goes: perf samples of RUNS runs of one recorder on the benchmark card
# (bench/card.sh, 50 frames), sorted into decoding, differencing, the writers, the kernel's
# read copy, the other system calls, page faults and start-up, the receive utility (with the
# shell that runs it), and the rest; in per cent of all samples of the runs.
#
# usage: bench/profile.sh [BUILD_DIR [RECORDER [SPELLING]]]
#        (defaults: build, grab_delta_strict_sparse, padded; RUNS=20 in the environment)
# Needs perf (Debian's linux-perf) and permission to sample (perf_event_paranoid <= 2).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
[[ $build = /* ]] || build=$root/$build
recorder=${2:-grab_delta_strict_sparse}
spelling=${3:-padded}
runs=${RUNS:-20}
bin=$build/bin

die() { echo "profile.sh: $*" >&2; exit 1; }
command -v perf >/dev/null || die "perf is missing: apt-get install -y linux-perf"
[[ -x $bin/$recorder ]] || die "$bin/$recorder is missing"

work=$(mktemp -d "${TMPDIR:-/tmp}/pixdaq-profile.XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=bench/card.sh
source "$root/bench/card.sh"
bench_card "$bin" "$work/card" 50
make_dump "$spelling"
count=50
[[ $recorder != *delta* ]] || count=49

perf record -q -o "$work/perf.data" -F 10000 -- sh -c "
  for i in \$(seq $runs); do rm -f r_*; '$bin/$recorder' r $count >/dev/null; done" >/dev/null 2>&1 ||
  die "perf record failed (perf_event_paranoid?)"

path=unknown
[[ ! -x $bin/bench/bench_path ]] || path=$("$bin/bench/bench_path")
echo "$recorder, words spelled $spelling, path $path, $runs runs ($build)"
perf report -i "$work/perf.data" --no-children --sort comm,dso,symbol -g none --percent-limit 0 2>/dev/null |
  awk -v rec="${recorder:0:15}" '
    /^#/ || NF < 5 { next }
    {
      pct = $1; sub("%", "", pct); comm = $2; sym = $0
      if (comm != rec) c = "receive utility, shell and rm"
      else if (sym ~ /groups::|eat|findfirst|parse_word|short_word|assemble/) c = "decoding"
      else if (sym ~ /plain_wide|clamped_wide|plain_sse4|clamped_sse4|plain_loop|clamped_loop|::cut/) c = "differencing"
      else if (sym ~ /pushs|push|format_|narrow/) c = "writers (formatting)"
      else if (sym ~ /memmove|memcpy/) c = "frame copies"
      else if (sym ~ /copy_to_iter|copy_page_to_iter|filemap_read|filemap_get/) c = "kernel: reading the dump"
      else if (sym ~ /\[k\]/) c = "kernel: writing, faults, other calls"
      else c = "start-up and the rest"
      share[c] += pct
    }
    END { for (c in share) printf "  %5.1f %%  %s\n", share[c], c }' | sort -rn
