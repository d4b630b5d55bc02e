#!/usr/bin/env bash
# What the zsh integration costs a shell, side by side in one hyperfine run:
#   plain                zsh -i -c exit with an empty startup file
#   plugin-LEVEL         the same with the plugin, the agent releasing 20 global variables
#   cd-selector-LEVEL    50 changes into a folder whose .env.warden names 5 variables (and back)
#   cd-plain             50 changes into a folder without a selector (and back)
#   cd-floor             the same 100 changes with the hook running /bin/true
# for both protection levels (confirm: each release authenticated, here approved at once;
# unlocked: the key that needs no prompt), and the ratios of the aims.
#
# The agent is bench/CliBenchAgent.cpp: the real agent server and the real secret store
# behind a handler that does not judge the caller, since hyperfine and this script are
# shells above the measured zsh, which the ancestry policy would refuse.
#
# With --headless-host the application model answers instead: the headless host from its
# sealed test bundle (a build with tests) installs the helper and the tool into each home,
# approves /usr/bin/script and sets the level through the model, and the variables are
# added with the installed tool through the host's sheet. Every measured zsh then runs
# under script, and hyperfine is started apart from this script, so that the real
# ancestry policy passes; the plain and floor runs run under script alike. Each host
# prints at the end where the time of its releases went, stage by stage.
#
#   bench/shell-startup.sh BUILD_FOLDER [--headless-host] [hyperfine options...]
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
command -v hyperfine > /dev/null || { echo "hyperfine is missing: scripts/install-deps.sh installs it" >&2; exit 2; }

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
# script (its parent becomes init), as hyperfine will run it.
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
# The helper verifies the agent once and then answers from its cache, as on every later
# shell start; the first run is not what a shell start costs.
# (Under the model, hyperfine's warm-up runs do this.)
if [ $agent = bench ]; then
  for level in confirm unlocked; do
    home="$work/$level"
    (cd "$home/project" && env -i "HUSHWARDEN_TEST_HOME=$home" \
      "$home/.local/libexec/hush-warden/hush-warden-shell-helper" shell-export0 | tr '\0' '\n' | grep -c . > /dev/null)
  done
fi
home="$work/unlocked"
helper="$home/.local/libexec/hush-warden/hush-warden-shell-helper"

# The chpwd hook as the plugin runs it, or with /bin/true in the helper's place.
cat > "$work/cd-loop.zsh" << 'ZSH'
hook_program=$1 project=$2 plain=$3 other=$4 target=$5
_bench_chpwd() { local s; s="$(exec "$hook_program" shell-export0 --phase chpwd < /dev/null)" }
autoload -Uz add-zsh-hook
add-zsh-hook chpwd _bench_chpwd
[[ $target == project ]] && target=$project || target=$plain
repeat 50 { cd $target; cd $other }
ZSH

run() {  # level, then the command's words
  local h="$work/$1"; shift
  if [ $agent = host ]; then
    echo "env -i HOME=$h HUSHWARDEN_TEST_HOME=$h PATH=/usr/bin:/bin SHELL=/bin/sh TERM=dumb /usr/bin/script -q -e -c 'exec env $*' /dev/null"
  else
    echo "env -i HOME=$h HUSHWARDEN_TEST_HOME=$h PATH=/usr/bin:/bin TERM=dumb $*"
  fi
}
loop() {  # level, hook program, target
  local h="$work/$1"
  run "$1" zsh -f "$work/cd-loop.zsh" "$2" "$h/project" "$h/plain" "$h/other" "$3"
}
confirm_helper="$work/confirm/.local/libexec/hush-warden/hush-warden-shell-helper"
export_json="$work/results.json"
benchmarks=(-N --warmup 3 "$@" --export-json "$export_json"
  -n plain "$(run unlocked ZDOTDIR="$work/unlocked/empty" zsh -i -c exit)" \
  -n plugin-confirm "$(run confirm ZDOTDIR="$work/confirm/zdot" zsh -i -c exit)" \
  -n plugin-unlocked "$(run unlocked ZDOTDIR="$work/unlocked/zdot" zsh -i -c exit)" \
  -n cd-selector-confirm "$(loop confirm "$confirm_helper" project)" \
  -n cd-selector-unlocked "$(loop unlocked "$helper" project)" \
  -n cd-plain "$(loop unlocked "$helper" plain)" \
  -n cd-floor "$(loop unlocked /bin/true plain)")
if [ $agent = host ]; then
  # Apart from this script: a shell above the measured zsh would be refused.
  setsid -f hyperfine "${benchmarks[@]}" < /dev/null > "$work/hyperfine.out" 2>&1
  # hyperfine rewrites the file after each benchmark: done once all seven are in.
  until python3 -c 'import json,sys; sys.exit(len(json.load(open(sys.argv[1]))["results"]) != 7)' "$export_json" 2> /dev/null; do
    grep -qi "error" "$work/hyperfine.out" && { cat "$work/hyperfine.out" >&2; exit 1; }
    sleep 0.5
  done
  cat "$work/hyperfine.out"
else
  hyperfine "${benchmarks[@]}"
fi

# Each 100-change loop counts once per change into its target: the changes back run the
# hook too, on a folder without a selector, in all three loops alike.
python3 - "$export_json" << 'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
print()
for level in ("confirm", "unlocked"):
    print(f"plugin-{level} / plain{' ' * (9 - len(level))}      {r['plugin-' + level] / r['plain']:.2f}x  (aim: under 2x)")
print(f"cd-plain / cd-floor                 {r['cd-plain'] / r['cd-floor']:.2f}x  (aim: within 1.2x)")
for level in ("confirm", "unlocked"):
    print(f"cd-selector-{level} / cd-floor{' ' * (9 - len(level))}  {r['cd-selector-' + level] / r['cd-floor']:.2f}x  (aim: within 2x)")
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
