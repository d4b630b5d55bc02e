#!/usr/bin/env bash
# `hush-warden list` of 20 records with the ledger of looks on a disk, for several builds side
# by side in interleaved rounds (each round runs every build once, in turn, so a change of load
# falls on all alike): each build's hw_list_ledger_bench runs its own hush-warden, its scratch
# home under the build folder (a disk, where a sync costs what it costs; the bench says so when
# it is a tmpfs). Prints each round's medians, then the median of those for each build and its
# ratio to the first build's; printed, never judged.
#
#   bench/list-ledger.sh [-n RUNS] [-r ROUNDS] NAME=BUILD_DIR...
#
# BUILD_DIR: a Release build with benchmarks and tests on (for the test kit's stand-ins), of
# the targets hw_list_ledger_bench, hush-warden and hush-warden-folder-worker; for example
#   bench/list-ledger.sh before=/work/old/build/release now=build/release
set -euo pipefail
runs=20
rounds=8
while getopts "n:r:" option; do
  case "$option" in
    n) runs="$OPTARG" ;;
    r) rounds="$OPTARG" ;;
    *) sed -n '9,9p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ "$#" -gt 0 ] || { sed -n '9,9p' "$0" >&2; exit 2; }
figures="$(mktemp)"
trap 'rm -f "$figures"' EXIT
for build in "$@"; do
  dir="$(cd "${build#*=}" && pwd)"
  [ -x "$dir/bench/hw_list_ledger_bench" ] && [ -x "$dir/tools/hush-warden/hush-warden" ] \
    || { echo "${build%%=*}: no bench or tool built in $dir" >&2; exit 2; }
done
for round in $(seq 1 "$rounds"); do
  for build in "$@"; do
    name="${build%%=*}"
    dir="$(cd "${build#*=}" && pwd)"
    mkdir -p "$dir/bench-scratch"
    "$dir/bench/hw_list_ledger_bench" "$dir/tools/hush-warden/hush-warden" "$dir/bench-scratch" "$runs" \
      | awk -v name="$name" -v round="$round" '/^wall/ {w = $3} /^cpu/ {c = $4}
          END {printf "round %s  %-10s wall %8.2f ms  cpu user+sys %8.2f ms\n", round, name, w, c}' \
      | tee -a "$figures"
  done
done
echo "== median of the rounds' medians"
for build in "$@"; do
  name="${build%%=*}"
  wall=$(awk -v name="$name" '$3 == name {print $5}' "$figures" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}')
  cpu=$(awk -v name="$name" '$3 == name {print $9}' "$figures" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}')
  [ -n "${first_wall:-}" ] || { first_wall=$wall; first_cpu=$cpu; }
  awk -v n="$name" -v w="$wall" -v c="$cpu" -v fw="$first_wall" -v fc="$first_cpu" \
    'BEGIN {printf "%-10s wall %8.2f ms (%.2fx)  cpu user+sys %8.2f ms (%.2fx)\n", n, w, w / fw, c, c / fc}'
done
