#!/usr/bin/env bash
# What the zsh integration costs a shell, side by side in interleaved rounds of one run
# (each round runs every command once, in turn, so a change of load falls on all alike):
#   plain                zsh -i -c exit with an empty startup file
#   plugin-LEVEL         the same with the plugin, the agent releasing 20 global variables
#   cd-selector-LEVEL    50 changes into a folder whose .env.warden names 5 variables (and back)
#   cd-plain             50 changes into a folder without a selector (and back)
#   cd-floor             the same changes with the hook running /bin/true
#   list                 (--headless-host only) `hush-warden list` of the 25 variables, from zsh,
#                        the 5 limited ones judged on their folder by the tool's folder worker
# for both protection levels (confirm: each release authenticated, here approved at once;
# unlocked: the key that needs no prompt), and the ratios of the aims: a start against
# plain zsh, and a change of folder, timed one `cd` at a time inside the shell, against one
# with the /bin/true hook.
#
# The agent is bench/CliBenchAgent.cpp: the real agent server and the real secret store
# behind a handler that does not judge the caller, since this script is a shell above the
# measured zsh, which the ancestry policy would refuse.
#
# With --headless-host the application model answers instead: the headless host from its
# sealed test bundle (a build with tests) installs the helper and the tool into each home,
# approves /usr/bin/script and sets the level through the model, and the variables are
# added with the installed tool through the host's sheet. Every measured zsh then runs
# under script, and the rounds are started apart from this script, so that the real
# ancestry policy passes; the plain and floor runs run under script alike. Each host
# prints at the end where the time of its releases went, stage by stage.
#
#   bench/shell-startup.sh BUILD_FOLDER [--headless-host] [--rounds N]
set -euo pipefail
build="$(cd "${1:?build folder}" && pwd)"
shift || true
agent=bench
if [ "${1:-}" = --headless-host ]; then agent=host; shift; fi
host_bundle="$build/app/model/host/ProgramsBundle/Hushwarden.app"
if [ $agent = host ] && [ ! -x "$host_bundle/Contents/bin/Hushwarden" ]; then
  echo "no headless host bundle in $build: build with HUSHWARDEN_BUILD_TESTS=ON" >&2
  exit 2
fi
rounds=20
if [ "${1:-}" = --rounds ]; then rounds=${2:?rounds}; shift 2; fi

work="$(mktemp -d)"
chmod 0755 "$work"
cleanup() {
  for fd in "${agent_inputs[@]}"; do exec {fd}>&-; done
  # The host serves until it is told to stop.
  if [ $agent = host ]; then for pid in "${agent_pids[@]}"; do kill -TERM "$pid" 2> /dev/null || true; done; fi
  for pid in "${agent_pids[@]}"; do wait "$pid" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# One home per protection level, each with the installed helper, the plugin and its own
# agent: 20 global variables and 5 limited to the home's project folder.
agent_inputs=()
agent_pids=()
# Waits up to 30 s for a line in a file.
wait_for_line() {
  for _ in $(seq 1 600); do grep -q -- "$2" "$1" 2> /dev/null && return 0; sleep 0.05; done
  return 1
}
# A command under /usr/bin/script in the session of a home, started apart from this
# script (its parent becomes init), as the rounds will run it.
detached_terminal() {  # home, then the zsh command line
  local h=$1; shift
  env -i "HOME=$h" "HUSHWARDEN_TEST_HOME=$h" PATH=/usr/bin:/bin SHELL=/bin/sh TERM=dumb \
    setsid -f /usr/bin/script -q -e -c "exec $*" /dev/null < /dev/null > /dev/null 2>&1
}
for level in confirm unlocked; do
  home="$work/$level"
  mkdir -p "$home/zdot" "$home/empty" "$home/project" "$home/plain" "$home/other"
  printf 'SCOPED_1\nSCOPED_2\nSCOPED_3\nSCOPED_4\nSCOPED_5\n' > "$home/project/.env.warden"
  mkfifo "$work/$level.input"
  if [ $agent = host ]; then
    # The plugin as the host installed it.
    echo "source '$home/.config/hush-warden/hush-warden.plugin.zsh'" > "$home/zdot/.zshrc"
    env -u ZDOTDIR "$host_bundle/Contents/bin/Hushwarden" --home "$home" --authentication approve \
      --session unlocked --shell-integration install --sheet stdin --approve-terminal /usr/bin/script \
      --release-protection "$level" --stage-times "$work/$level.stages" < "$work/$level.input" > "$work/$level.ready" 2>&1 &
  else
    mkdir -p "$home/.local/libexec/hush-warden"
    cp "$build/tools/hush-warden-shell-helper/hw_test_shell_helper" "$home/.local/libexec/hush-warden/hush-warden-shell-helper"
    chmod 0755 "$home/.local/libexec/hush-warden/hush-warden-shell-helper"
    echo "source '$build/app/installer/zsh/hush-warden.plugin.zsh'" > "$home/zdot/.zshrc"
    "$build/bench/hw_cli_bench_agent" "$home" "$level" 20 "$home/project" 5 < "$work/$level.input" > "$work/$level.ready" &
  fi
  agent_pids+=($!)
  exec {fd}> "$work/$level.input"
  agent_inputs+=("$fd")
  if [ $agent = host ]; then
    wait_for_line "$work/$level.ready" "release protection set:" && wait_for_line "$work/$level.ready" "(listening)" || { cat "$work/$level.ready" >&2; echo "the $level host did not start" >&2; exit 1; }
    grep -q "terminal approved: yes" "$work/$level.ready" && grep -q "release protection set: yes" "$work/$level.ready" ||
      { cat "$work/$level.ready" >&2; exit 1; }
    # 20 global variables and 5 limited to the project folder, each through the sheet.
    for i in $(seq 1 20); do echo "value global value $i" >&"$fd"; done
    for i in $(seq 1 5); do echo "value scoped value $i" >&"$fd"; done
    cat > "$home/seed.zsh" << ZSH
for i in {1..20}; do \$HOME/.local/bin/hush-warden add GLOBAL_\$i --global || exit 1; done
for i in {1..5}; do \$HOME/.local/bin/hush-warden add SCOPED_\$i --folder $home/project || exit 1; done
\$HOME/.local/bin/hush-warden list > $work/$level.list
ZSH
    detached_terminal "$home" "/usr/bin/zsh -f '$home/seed.zsh' > '$work/$level.seed' 2>&1"
    wait_for_line "$work/$level.list" SCOPED_5 || { cat "$work/$level.seed" "$work/$level.ready" >&2; echo "the $level variables were not added" >&2; exit 1; }
  else
    wait_for_line "$work/$level.ready" ready || { echo "the $level agent did not start" >&2; exit 1; }
  fi
done
home="$work/unlocked"
helper="$home/.local/libexec/hush-warden/hush-warden-shell-helper"

# The chpwd hook as the plugin runs it, or with /bin/true in the helper's place. Each change
# into the target is timed inside the shell (the hook included); the changes back run the
# hook too, on a folder without a selector, and are not counted.
cat > "$work/cd-loop.zsh" << 'ZSH'
hook_program=$1 project=$2 plain=$3 other=$4 target=$5 out=$6
zmodload zsh/datetime
_bench_chpwd() { local s; s="$(exec "$hook_program" shell-export0 --phase chpwd < /dev/null)" }
autoload -Uz add-zsh-hook
add-zsh-hook chpwd _bench_chpwd
[[ $target == project ]] && target=$project || target=$plain
float total=0 start
repeat 50 { start=$EPOCHREALTIME; cd $target; (( total += EPOCHREALTIME - start )); cd $other }
print -r -- $(( total / 50 )) > $out
ZSH

run() {  # level, then the command's words
  local h="$work/$1"; shift
  if [ $agent = host ]; then
    echo "env -i HOME=$h HUSHWARDEN_TEST_HOME=$h PATH=/usr/bin:/bin SHELL=/bin/sh TERM=dumb /usr/bin/script -q -e -c 'exec env $*' /dev/null"
  else
    echo "env -i HOME=$h HUSHWARDEN_TEST_HOME=$h PATH=/usr/bin:/bin TERM=dumb $*"
  fi
}
loop() {  # name, level, hook program, target
  local h="$work/$2"
  run "$2" zsh -f "$work/cd-loop.zsh" "$3" "$h/project" "$h/plain" "$h/other" "$4" "$work/percd.$1"
}
confirm_helper="$work/confirm/.local/libexec/hush-warden/hush-warden-shell-helper"
# One command a line: its name, a tab, the command line.
{
  printf 'plain\t%s\n' "$(run unlocked ZDOTDIR="$work/unlocked/empty" zsh -i -c exit)"
  printf 'plugin-confirm\t%s\n' "$(run confirm ZDOTDIR="$work/confirm/zdot" zsh -i -c exit)"
  printf 'plugin-unlocked\t%s\n' "$(run unlocked ZDOTDIR="$work/unlocked/zdot" zsh -i -c exit)"
  printf 'cd-selector-confirm\t%s\n' "$(loop cd-selector-confirm confirm "$confirm_helper" project)"
  printf 'cd-selector-unlocked\t%s\n' "$(loop cd-selector-unlocked unlocked "$helper" project)"
  printf 'cd-plain\t%s\n' "$(loop cd-plain unlocked "$helper" plain)"
  printf 'cd-floor\t%s\n' "$(loop cd-floor unlocked /bin/true plain)"
  # From zsh, as the tool must be run; not its last command, which zsh would replace.
  if [ $agent = host ]; then
    printf '%s\n' '$HOME/.local/bin/hush-warden list > /dev/null || exit 1' > "$work/list.zsh"
    printf 'list\t%s\n' "$(run unlocked zsh -f "$work/list.zsh")"
  fi
} > "$work/commands"

# The rounds: three of warm-up (the helper verifies the agent once and then answers from
# its cache, as at every later shell start), then `rounds` counted ones. A start is timed
# from outside; a loop by the shell's own clock, one change at a time.
cat > "$work/rounds.py" << 'PY'
import json, shlex, subprocess, sys, time
commands_file, results_file, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
# Started without a shell in between: a shell above the measured zsh would be refused.
commands = [(name, shlex.split(command))
            for name, command in (line.rstrip("\n").split("\t", 1) for line in open(commands_file) if line.strip())]
times = {name: [] for name, _ in commands}
for round in range(rounds + 3):
    for name, command in commands:
        start = time.perf_counter()
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        if done.returncode != 0:
            json.dump({"error": f"{name} failed ({done.returncode})"}, open(results_file, "w"))
            sys.exit(1)
        if name.startswith("cd-"):
            elapsed = float(open(results_file.rsplit("/", 1)[0] + "/percd." + name).read())
        if round >= 3:
            times[name].append(elapsed)
json.dump({"times": times}, open(results_file + ".tmp", "w"))
import os
os.rename(results_file + ".tmp", results_file)
PY
results="$work/results.json"
if [ $agent = host ]; then
  # Apart from this script: a shell above the measured zsh would be refused.
  setsid -f python3 "$work/rounds.py" "$work/commands" "$results" "$rounds" < /dev/null > "$work/rounds.out" 2>&1
  for _ in $(seq 1 2400); do [ -s "$results" ] && break; sleep 0.5; done
  [ -s "$results" ] || { cat "$work/rounds.out" >&2; echo "the rounds did not finish within 20 minutes" >&2; exit 1; }
else
  python3 "$work/rounds.py" "$work/commands" "$results" "$rounds"
fi

python3 - "$results" << 'PY'
import json, statistics, sys
r = json.load(open(sys.argv[1]))
if "error" in r:
    sys.exit(r["error"])
t = r["times"]
med = {name: statistics.median(values) for name, values in t.items()}
def ratio(a, b):
    # The median of the rounds' own ratios: each round's pair ran side by side.
    return statistics.median(x / y for x, y in zip(t[a], t[b]))
n = len(t["plain"])
print(f"{n} interleaved rounds, medians:")
for name in t:
    unit = "per cd" if name.startswith("cd-") else "per run" if name == "list" else "per start"
    print(f"  {name:22} {med[name] * 1000:8.2f} ms {unit}")
print()
for level in ("confirm", "unlocked"):
    print(f"plugin-{level} / plain{' ' * (9 - len(level))}           {ratio('plugin-' + level, 'plain'):.2f}x  (aim: at most 1.5x)")
print(f"cd-plain / cd-floor, per cd             {ratio('cd-plain', 'cd-floor'):.2f}x  (aim: within 1.2x)")
for level in ("confirm", "unlocked"):
    print(f"cd-selector-{level} / cd-floor, per cd{' ' * (9 - len(level))} {ratio('cd-selector-' + level, 'cd-floor'):.2f}x  (aim: at most 2x)")
PY

if [ $agent = host ]; then
  # The hosts write their stage times as they stop.
  for pid in "${agent_pids[@]}"; do kill -TERM "$pid" 2> /dev/null || true; done
  for pid in "${agent_pids[@]}"; do wait "$pid" 2> /dev/null || true; done
  agent_pids=()
  for level in confirm unlocked; do
    echo
    echo "$level:"
    cat "$work/$level.stages" 2> /dev/null || echo "  (no stage times)"
  done
fi
