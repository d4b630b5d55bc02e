#!/usr/bin/env bash
# The zsh export-stream reader against the one it grew from (the reader of commit fa4998e,
# before it left the shell's own variables alone), side by side in interleaved rounds of
# one run: each round times CALLS applications of one stream of 20 and of 200
# folder-limited variables by each reader, in a zsh of its own, so that a change of load
# falls on both alike. Prints the median time per call and the ratio of the two, which is
# to stay within 1.1 at 20 names.
#
#   bench/export-stream-reader.sh [--rounds N] [--calls N]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds=15
calls=200
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=${2:?rounds}; shift 2 ;;
    --calls) calls=${2:?calls}; shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--calls N]" >&2; exit 2 ;;
  esac
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
git -C "$root" show fa4998e:core/ipc/apply-export-stream.zsh.in > "$work/before.zsh.in"
# Both readers refuse the names of today's table.
cat > "$work/write.cmake" <<CMAKE
include("$root/core/ipc/ExportStreamReader.cmake")
hushwarden_write_export_stream_reader("$work/before.zsh.in" "$root/core/model/ReservedShellNames.inc" "$work/before.zsh")
hushwarden_write_export_stream_reader("$root/core/ipc/apply-export-stream.zsh.in" "$root/core/model/ReservedShellNames.inc" "$work/now.zsh")
CMAKE
cmake -P "$work/write.cmake"

# Microseconds per call of one reader on one stream of N names.
time_reader() {
  env -i PATH=/usr/bin:/bin zsh -f -c '
    source $1 || exit 2
    zmodload zsh/datetime
    local -i n=$2 calls=$3 i
    local s="HUSHWARDEN2"$'"'"'\0'"'"'
    for (( i = 1; i <= n; i++ )); do s+="S"$'"'"'\0'"'"'"PROJECT_VARIABLE_$i"$'"'"'\0'"'"'"value-of-variable-$i-0123456789abcdef"$'"'"'\0'"'"'; done
    s+=$'"'"'\0'"'"'
    _hush_warden_apply_export_stream "$s" || exit 3
    float start=$EPOCHREALTIME
    for (( i = 0; i < calls; i++ )); do _hush_warden_apply_export_stream "$s"; done
    printf "%.1f\n" $(( (EPOCHREALTIME - start) * 1e6 / calls ))
  ' zsh "$1" "$2" "$calls"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for n in 20 200; do
  : > "$work/before-$n"
  : > "$work/now-$n"
done
for (( round = 1; round <= rounds; round++ )); do
  for n in 20 200; do
    time_reader "$work/before.zsh" $n >> "$work/before-$n"
    time_reader "$work/now.zsh" $n >> "$work/now-$n"
  done
done
printf '%-6s %14s %14s %7s\n' names "fa4998e µs" "now µs" ratio
for n in 20 200; do
  before=$(median < "$work/before-$n")
  now=$(median < "$work/now-$n")
  printf '%-6s %14s %14s %7.3f\n' $n "$before" "$now" "$(awk -v a="$now" -v b="$before" 'BEGIN { print a / b }')"
done
