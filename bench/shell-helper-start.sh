#!/usr/bin/env bash
# What the shell helper costs at a shell start that releases 20 global variables, in
# instructions (valgrind's callgrind), which no load on a shared machine changes: the
# helper's own process from exec to exit, asking the bench agent (bench/CliBenchAgent.cpp,
# the real agent server and store) and printing the stream of 20 names, each checked
# against the name rule's table. Each helper runs once unmeasured first, so that it
# verifies the agent and answers from its cache as at every later start, then three
# times counted; the median is printed. Further helpers (another build's
# hw_test_shell_helper, e.g. one from before a change) are counted against the same agent.
#
#   bench/shell-helper-start.sh BUILD_FOLDER [OTHER_HELPER...]
# BUILD_FOLDER: a build without sanitizers (valgrind cannot run them), with benchmarks:
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHUSHWARDEN_BUILD_BENCHMARKS=ON
#   cmake --build build/bench --target hw_test_shell_helper hw_cli_bench_agent
set -euo pipefail
build="$(cd "${1:?build folder}" && pwd)"
shift
command -v valgrind > /dev/null || { echo "needs valgrind" >&2; exit 2; }
work="$(mktemp -d)"
chmod 0755 "$work"
agent_pid=""
cleanup() {
  [ -n "${agent_fd:-}" ] && exec {agent_fd}>&-
  [ -n "$agent_pid" ] && wait "$agent_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

home="$work/home"
mkdir -p "$home/project" "$home/.local/libexec/hush-warden"
mkfifo "$work/input"
"$build/bench/hw_cli_bench_agent" "$home" unlocked 20 "$home/project" 5 < "$work/input" > "$work/ready" &
agent_pid=$!
exec {agent_fd}> "$work/input"
for _ in $(seq 1 600); do grep -q ready "$work/ready" 2> /dev/null && break; sleep 0.05; done
grep -q ready "$work/ready" || { echo "the agent did not start" >&2; exit 1; }

# The instructions of one helper's start, from a folder without a selector.
counted() {
  (cd "$home" && env -i "HOME=$home" "HUSHWARDEN_TEST_HOME=$home" PATH=/usr/bin:/bin \
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" shell-export0 --phase startup 2>&1 > "$work/stream" |
    awk 'NR == 1 { split($1, p, "=="); pid = p[2] } $0 ~ "^=="pid"==.*Collected" { print $4 }')
  # The stream must carry the 20 names, or the figure is of a failure.
  [ "$(tr '\0' '\n' < "$work/stream" | grep -c '^GLOBAL_')" = 20 ] || { echo "$1 released no 20 names" >&2; exit 1; }
}

printf '%-70s %12s\n' helper instructions
for helper in "$build/tools/hush-warden-shell-helper/hw_test_shell_helper" "$@"; do
  installed="$home/.local/libexec/hush-warden/hush-warden-shell-helper"
  cp "$helper" "$installed"
  chmod 0755 "$installed"
  (cd "$home" && env -i "HOME=$home" "HUSHWARDEN_TEST_HOME=$home" PATH=/usr/bin:/bin \
    "$installed" shell-export0 --phase startup > /dev/null)
  figures=$(for _ in 1 2 3; do counted "$installed"; done | sort -n)
  printf '%-70s %12s\n' "$helper" "$(sed -n 2p <<< "$figures")"
done
