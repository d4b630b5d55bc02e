#!/usr/bin/env bash
# `hush-warden list` of 20 records with the ledger of looks on a disk, for several builds side
# by side, interleaved run by run: each round measures one run of every build, one after the
# other, starting each round with the next build in turn, so that a change of load (another
# build, a compaction) falls on all alike instead of on one build's block of runs. Each build's
# hw_list_ledger_bench runs its own hush-warden, its scratch home under the build folder (a
# disk, where a sync costs what it costs; the bench says so when it is a tmpfs), and is asked
# for one measured run at a time. Prints each build's spread (minimum, quartiles, median,
# maximum) of wall and CPU time, and for each build after the first the ratio to the first
# build's run of the same round, with the spread of those ratios: a ratio of medians alone
# hides whether the difference stands above the noise. Printed, never judged.
#
#   bench/list-ledger.sh [-r ROUNDS] NAME=BUILD_DIR...
#
# BUILD_DIR: a Release build with benchmarks and tests on (for the test kit's stand-ins), of
# the targets hw_list_ledger_bench, hush-warden and hush-warden-folder-worker; for example
#   bench/list-ledger.sh before=/work/old/build/release now=build/release
set -euo pipefail
rounds=40
while getopts "r:" option; do
  case "$option" in
    r) rounds="$OPTARG" ;;
    *) sed -n '13,13p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ "$#" -gt 0 ] || { sed -n '13,13p' "$0" >&2; exit 2; }
[ "$rounds" -ge 1 ] 2>/dev/null || { echo "ROUNDS: a whole number of at least 1" >&2; exit 2; }
names=()
dirs=()
for build in "$@"; do
  name="${build%%=*}"
  dir="$(cd "${build#*=}" && pwd)"
  [ -x "$dir/bench/hw_list_ledger_bench" ] && [ -x "$dir/tools/hush-warden/hush-warden" ] \
    || { echo "$name: no bench or tool built in $dir" >&2; exit 2; }
  mkdir -p "$dir/bench-scratch"
  names+=("$name")
  dirs+=("$dir")
done
count=${#names[@]}
# One line a run: round, build's index, name, wall ms, cpu ms.
figures="$(mktemp)"
trap 'rm -f "$figures"' EXIT
for round in $(seq 1 "$rounds"); do
  for step in $(seq 0 $((count - 1))); do
    i=$(((round - 1 + step) % count))
    dir="${dirs[$i]}"
    # One measured run (the bench's first, which makes the ledger, is never counted): its
    # "median" is that run's figure.
    "$dir/bench/hw_list_ledger_bench" "$dir/tools/hush-warden/hush-warden" "$dir/bench-scratch" 1 \
      | awk -v round="$round" -v index_="$i" -v name="${names[$i]}" \
          '/^wall/ {w = $3} /^cpu/ {c = $4}
           END {if (w == "" || c == "") exit 1; printf "%d %d %s %.3f %.3f\n", round, index_, name, w, c}' \
      >>"$figures"
  done
  printf '\rround %d of %d' "$round" "$rounds" >&2
done
printf '\n' >&2

# min, first quartile, median, third quartile, max of the numbers on standard input.
spread() {
  sort -g | awk '
    function at(q,   p, lo) { p = 1 + q * (NR - 1); lo = int(p); return v[lo] + (p - lo) * (v[lo + (lo < NR)] - v[lo]) }
    {v[NR] = $1}
    END {printf "%8.2f %8.2f %8.2f %8.2f %8.2f", v[1], at(0.25), at(0.5), at(0.75), v[NR]}'
}

columns() { printf '%-28s%8s %8s %8s %8s %8s\n' "$1" min q1 median q3 max; }
columns "== $rounds runs a build"
for i in $(seq 0 $((count - 1))); do
  printf '%-10s %-17s%s\n' "${names[$i]}" "wall ms" "$(awk -v i="$i" '$2 == i {print $4}' "$figures" | spread)"
  printf '%-10s %-17s%s\n' "${names[$i]}" "cpu user+sys ms" "$(awk -v i="$i" '$2 == i {print $5}' "$figures" | spread)"
done
if [ "$count" -gt 1 ]; then
  echo "== ratio to ${names[0]}'s run of the same round"
  columns ""
  for i in $(seq 1 $((count - 1))); do
    for column in 4 5; do
      what=$([ "$column" = 4 ] && echo "wall" || echo "cpu user+sys")
      ratios=$(awk -v i="$i" -v c="$column" '
          $2 == 0 {first[$1] = $c}
          $2 == i {mine[$1] = $c}
          END {for (r in mine) if (first[r] > 0) print mine[r] / first[r]}' "$figures" | spread)
      printf '%-10s %-17s%s\n' "${names[$i]}" "$what" "$ratios"
    done
  done
fi
