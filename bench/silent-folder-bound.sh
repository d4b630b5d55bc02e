#!/usr/bin/env bash
# From the request to "not responding" for a folder in a silent mount, with a new worker and a
# kept one, for several builds side by side: each build's hw_silent_folder_bound_bench asks its
# own hush-warden. Run on an idle machine, as root or where FUSE mounts can be made; printed,
# never judged.
#
#   bench/silent-folder-bound.sh [-n RUNS] NAME=BUILD_DIR...
#
# BUILD_DIR: a build with benchmarks and tests on (for the test kit's silent mount), Release
# for figures a person sees; for example
#   bench/silent-folder-bound.sh before=/tmp/old/build/bench-release now=build/bench-release
set -euo pipefail
runs=10
while getopts "n:" option; do
  case "$option" in
    n) runs="$OPTARG" ;;
    *) sed -n '7,8p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ "$#" -gt 0 ] || { sed -n '7,8p' "$0" >&2; exit 2; }
for build in "$@"; do
  name="${build%%=*}"
  dir="$(cd "${build#*=}" && pwd)"
  bench="$dir/bench/hw_silent_folder_bound_bench"
  tool="$dir/tools/hush-warden/hush-warden"
  [ -x "$bench" ] && [ -x "$tool" ] || { echo "$name: no bench or tool built in $dir" >&2; exit 2; }
  echo "== $name ($dir)"
  "$bench" "$tool" "$runs"
done
