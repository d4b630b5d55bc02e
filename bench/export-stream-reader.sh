#!/usr/bin/env bash
# The zsh export-stream reader against the one it grew from (the reader of commit fa4998e,
# before it left the shell's own variables alone and kept what it wrote), side by side in
# one run: each round is one zsh holding both readers, which applies one stream of 20 and
# then of 200 folder-limited variables CALLS times with each, in alternating blocks of ten
# calls, so that a change of load falls on both alike. Then the leave: an empty stream, as
# a folder without grants gives, applied right after a stream of 5 and then of 20
# folder-limited variables, so that each of its calls has that many names to drop, and
# the same leave of 20 in a shell that has kept a value of its own aside ("kept-20": the
# user exported a name before a stream carried it as a global one). Then a
# shell's start ("start-N": N global names, none set before) and a change into a folder
# ("cd-N": N folder-limited names, none set before), each call after the names and the
# readers' lists are cleared. Only the stream under test is timed. Prints the median over
# the rounds of the time per call and the ratio of the two, which is to stay within 1.05.
#
# On a machine that others share, times swing with their load. --instructions counts the
# instructions zsh runs instead (valgrind's callgrind), which no load changes: each reader
# and each case in a zsh of its own, once with CALLS calls and once without them, the
# difference divided by CALLS. For the leave, the start and the change into a folder, what
# each call needs is put in place by hand before it, and a run that puts it in place
# without the call is taken away.
#
# --against REVISION measures against the reader of another commit than fa4998e, as a
# change to the reader is measured against the reader it changes.
#
#   bench/export-stream-reader.sh [--rounds N] [--calls N] [--instructions] [--against REVISION]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds=15
calls=200
instructions=0
against=fa4998e
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=${2:?rounds}; shift 2 ;;
    --calls) calls=${2:?calls}; shift 2 ;;
    --instructions) instructions=1; shift ;;
    --against) against=${2:?revision}; shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--calls N] [--instructions] [--against REVISION]" >&2; exit 2 ;;
  esac
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
git -C "$root" show "$against":core/ipc/apply-export-stream.zsh.in > "$work/before.zsh.in"
# Both readers refuse the names of today's table.
cat > "$work/write.cmake" <<CMAKE
include("$root/core/ipc/ExportStreamReader.cmake")
hushwarden_write_export_stream_reader("$work/before.zsh.in" "$root/core/model/ReservedShellNames.inc" "$work/before.zsh")
hushwarden_write_export_stream_reader("$root/core/ipc/apply-export-stream.zsh.in" "$root/core/model/ReservedShellNames.inc" "$work/now.zsh")
CMAKE
cmake -P "$work/write.cmake"

# The reader of the other commit under another name, so that one shell holds both and calls them in
# turn: what one round measures of the one and of the other shares every condition.
sed 's/_hush_warden_apply_export_stream/_hush_warden_apply_export_stream_before/' "$work/before.zsh" > "$work/both.zsh"
cat "$work/now.zsh" >> "$work/both.zsh"

# Instructions zsh runs for CALLS calls of one reader ("before" or "now") in one case
# ("N" or "leave-N"), or for putting in place what they need without the calls ("none").
# The reader alone in its zsh: each calls its own functions for what is rare.
counted() {
  env -i PATH=/usr/bin:/bin valgrind --tool=callgrind --callgrind-out-file=/dev/null zsh -f -c '
    source $1 || exit 2
    local reader=_hush_warden_apply_export_stream case=$3 s e=$'"'"'HUSHWARDEN2\0\0'"'"' letter=S
    [[ $case == start-* ]] && letter=G
    if [[ $case == kept-* ]]; then
      export KEPT_BY_USER=mine
      $reader $'"'"'HUSHWARDEN2\0G\0KEPT_BY_USER\0k\0\0'"'"' || exit 3
    fi
    local -i calls=$4 n=${3##*-} i j
    s="HUSHWARDEN2"$'"'"'\0'"'"'
    for (( i = 1; i <= n; i++ )); do s+="$letter"$'"'"'\0'"'"'"PROJECT_VARIABLE_$i"$'"'"'\0'"'"'"value-of-variable-$i-0123456789abcdef"$'"'"'\0'"'"'; done
    s+=$'"'"'\0'"'"'
    if [[ $case == (start|cd)-* ]]; then
      for (( i = 0; i < calls; i++ )); do
        unset -m "PROJECT_VARIABLE_*"
        _hush_warden_scoped_names=() _hush_warden_global_names=() _hush_warden_written=()
        [[ $5 == none ]] || $reader "$s" || exit 3
      done
    elif [[ $case == (leave|kept)-* ]]; then
      for (( i = 0; i < calls; i++ )); do
        for (( j = 1; j <= n; j++ )); do
          typeset -gx PROJECT_VARIABLE_$j=value-of-variable-$j-0123456789abcdef
          _hush_warden_written[PROJECT_VARIABLE_$j]=value-of-variable-$j-0123456789abcdef
        done
        _hush_warden_scoped_names=(PROJECT_VARIABLE_{1..$n})
        [[ $5 == none ]] || $reader "$e" || exit 3
      done
    else
      $reader "$s" || exit 3
      for (( i = 0; i < calls; i++ )); do [[ $5 == none ]] || $reader "$s"; done
    fi
  ' zsh "$work/$1.zsh" "$1" "$2" "$3" "${4:-}" 2>&1 | awk '/Collected/ { print $4 }'
}

if (( instructions )); then
  command -v valgrind > /dev/null || { echo "--instructions needs valgrind" >&2; exit 2; }
  printf '%-8s %14s %14s %7s\n' names "$against instr" "now instr" ratio
  for n in 20 200 leave-5 leave-20 kept-20 start-20 start-200 cd-20 cd-200; do
    c=$calls
    [[ $n == *200 ]] && c=$(( calls / 10 ))
    for reader in before now; do
      with=$(counted $reader $n $c)
      [[ $n == *-* ]] && without=$(counted $reader $n $c none) || without=$(counted $reader $n 0)
      eval "per_$reader=$(( (with - without) / c ))"
    done
    printf '%-8s %14s %14s %7.3f\n' $n "$per_before" "$per_now" "$(awk -v a="$per_now" -v b="$per_before" 'BEGIN { print a / b }')"
  done
  exit 0
fi

# One round: for 20 and for 200 names, and for leaving 5 and 20, microseconds per call of
# each reader, printed as "N BEFORE NOW", the two timed in alternating blocks of ten calls.
round() {
  env -i PATH=/usr/bin:/bin zsh -f -c '
    source $1 || exit 2
    zmodload zsh/datetime
    local -i calls=$2 n i j
    local s
    float before now t
    for n in 20 200; do
      s="HUSHWARDEN2"$'"'"'\0'"'"'
      for (( i = 1; i <= n; i++ )); do s+="S"$'"'"'\0'"'"'"PROJECT_VARIABLE_$i"$'"'"'\0'"'"'"value-of-variable-$i-0123456789abcdef"$'"'"'\0'"'"'; done
      s+=$'"'"'\0'"'"'
      _hush_warden_apply_export_stream "$s" && _hush_warden_apply_export_stream_before "$s" || exit 3
      before=0 now=0
      for (( i = 0; i < calls; i += 10 )); do
        t=$EPOCHREALTIME
        for (( j = 0; j < 10; j++ )); do _hush_warden_apply_export_stream_before "$s"; done
        (( before += EPOCHREALTIME - t ))
        t=$EPOCHREALTIME
        for (( j = 0; j < 10; j++ )); do _hush_warden_apply_export_stream "$s"; done
        (( now += EPOCHREALTIME - t ))
      done
      printf "%d %.1f %.1f\n" $n $(( before * 1e6 / calls )) $(( now * 1e6 / calls ))
    done
    local e="HUSHWARDEN2"$'"'"'\0\0'"'"' leave
    for leave in leave-5 leave-20 kept-20; do
      n=${leave#*-}
      # The user exported a name before a stream carried it: the reader keeps that aside.
      if [[ $leave == kept-* ]]; then
        export KEPT_BY_USER=mine
        _hush_warden_apply_export_stream $'"'"'HUSHWARDEN2\0G\0KEPT_BY_USER\0k\0\0'"'"' || exit 3
        (( ${+_hush_warden_own_values[KEPT_BY_USER]} )) || exit 4
      fi
      s="HUSHWARDEN2"$'"'"'\0'"'"'
      for (( i = 1; i <= n; i++ )); do s+="S"$'"'"'\0'"'"'"PROJECT_VARIABLE_$i"$'"'"'\0'"'"'"value-of-variable-$i-0123456789abcdef"$'"'"'\0'"'"'; done
      s+=$'"'"'\0'"'"'
      before=0 now=0
      for (( i = 0; i < calls; i += 10 )); do
        for (( j = 0; j < 10; j++ )); do
          _hush_warden_apply_export_stream_before "$s" || exit 3
          t=$EPOCHREALTIME
          _hush_warden_apply_export_stream_before "$e" || exit 3
          (( before += EPOCHREALTIME - t ))
        done
        for (( j = 0; j < 10; j++ )); do
          _hush_warden_apply_export_stream "$s" || exit 3
          t=$EPOCHREALTIME
          _hush_warden_apply_export_stream "$e" || exit 3
          (( now += EPOCHREALTIME - t ))
        done
      done
      printf "%s %.1f %.1f\n" $leave $(( before * 1e6 / calls )) $(( now * 1e6 / calls ))
    done
    local kind letter
    local -i c
    for kind in start cd; do
      [[ $kind == start ]] && letter=G || letter=S
      for n in 20 200; do
        s="HUSHWARDEN2"$'"'"'\0'"'"'
        for (( i = 1; i <= n; i++ )); do s+="$letter"$'"'"'\0'"'"'"PROJECT_VARIABLE_$i"$'"'"'\0'"'"'"value-of-variable-$i-0123456789abcdef"$'"'"'\0'"'"'; done
        s+=$'"'"'\0'"'"'
        (( c = n == 200 ? calls / 10 : calls ))
        before=0 now=0
        for (( i = 0; i < c; i += 10 )); do
          for (( j = 0; j < 10; j++ )); do
            unset -m "PROJECT_VARIABLE_*"
            _hush_warden_scoped_names=() _hush_warden_global_names=() _hush_warden_written=()
            t=$EPOCHREALTIME
            _hush_warden_apply_export_stream_before "$s" || exit 3
            (( before += EPOCHREALTIME - t ))
          done
          for (( j = 0; j < 10; j++ )); do
            unset -m "PROJECT_VARIABLE_*"
            _hush_warden_scoped_names=() _hush_warden_global_names=() _hush_warden_written=()
            t=$EPOCHREALTIME
            _hush_warden_apply_export_stream "$s" || exit 3
            (( now += EPOCHREALTIME - t ))
          done
        done
        printf "%s-%d %.1f %.1f\n" $kind $n $(( before * 1e6 / c )) $(( now * 1e6 / c ))
      done
    done
  ' zsh "$work/both.zsh" "$calls"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: > "$work/rounds"
for (( r = 1; r <= rounds; r++ )); do round >> "$work/rounds"; done
printf '%-8s %14s %14s %7s\n' names "$against µs" "now µs" ratio
for n in 20 200 leave-5 leave-20 kept-20 start-20 start-200 cd-20 cd-200; do
  before=$(awk -v n=$n '$1 == n { print $2 }' "$work/rounds" | median)
  now=$(awk -v n=$n '$1 == n { print $3 }' "$work/rounds" | median)
  printf '%-8s %14s %14s %7.3f\n' $n "$before" "$now" "$(awk -v a="$now" -v b="$before" 'BEGIN { print a / b }')"
done
