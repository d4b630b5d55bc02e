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
#   bench/shell-startup.sh BUILD_FOLDER [hyperfine options...]
set -euo pipefail
build="$(cd "${1:?build folder}" && pwd)"
shift || true
command -v hyperfine > /dev/null || { echo "hyperfine is missing: scripts/install-deps.sh installs it" >&2; exit 2; }

work="$(mktemp -d)"
chmod 0755 "$work"
cleanup() {
  for fd in "${agent_inputs[@]}"; do exec {fd}>&-; done
  for pid in "${agent_pids[@]}"; do wait "$pid" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# One home per protection level, each with the installed helper, the plugin and its own
# agent: 20 global variables and 5 limited to the home's project folder.
agent_inputs=()
agent_pids=()
for level in confirm unlocked; do
  home="$work/$level"
  mkdir -p "$home/.local/libexec/hush-warden" "$home/zdot" "$home/empty" "$home/project" "$home/plain" "$home/other"
  cp "$build/tools/hush-warden-shell-helper/hw_test_shell_helper" "$home/.local/libexec/hush-warden/hush-warden-shell-helper"
  chmod 0755 "$home/.local/libexec/hush-warden/hush-warden-shell-helper"
  echo "source '$build/app/installer/zsh/hush-warden.plugin.zsh'" > "$home/zdot/.zshrc"
  printf 'SCOPED_1\nSCOPED_2\nSCOPED_3\nSCOPED_4\nSCOPED_5\n' > "$home/project/.env.warden"
  mkfifo "$work/$level.input"
  "$build/bench/hw_cli_bench_agent" "$home" "$level" 20 "$home/project" 5 < "$work/$level.input" > "$work/$level.ready" &
  agent_pids+=($!)
  exec {fd}> "$work/$level.input"
  agent_inputs+=("$fd")
  for _ in $(seq 1 200); do grep -q ready "$work/$level.ready" 2> /dev/null && break; sleep 0.05; done
  grep -q ready "$work/$level.ready" || { echo "the $level agent did not start" >&2; exit 1; }
done
# The helper verifies the agent once and then answers from its cache, as on every later
# shell start; the first run is not what a shell start costs.
for level in confirm unlocked; do
  home="$work/$level"
  (cd "$home/project" && env -i "HUSHWARDEN_TEST_HOME=$home" \
    "$home/.local/libexec/hush-warden/hush-warden-shell-helper" shell-export0 | tr '\0' '\n' | grep -c . > /dev/null)
done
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
  echo "env -i HOME=$h HUSHWARDEN_TEST_HOME=$h PATH=/usr/bin:/bin TERM=dumb $*"
}
loop() {  # level, hook program, target
  local h="$work/$1"
  run "$1" zsh -f "$work/cd-loop.zsh" "$2" "$h/project" "$h/plain" "$h/other" "$3"
}
confirm_helper="$work/confirm/.local/libexec/hush-warden/hush-warden-shell-helper"
export_json="$work/results.json"
hyperfine -N --warmup 3 "$@" --export-json "$export_json" \
  -n plain "$(run unlocked ZDOTDIR="$work/unlocked/empty" zsh -i -c exit)" \
  -n plugin-confirm "$(run confirm ZDOTDIR="$work/confirm/zdot" zsh -i -c exit)" \
  -n plugin-unlocked "$(run unlocked ZDOTDIR="$work/unlocked/zdot" zsh -i -c exit)" \
  -n cd-selector-confirm "$(loop confirm "$confirm_helper" project)" \
  -n cd-selector-unlocked "$(loop unlocked "$helper" project)" \
  -n cd-plain "$(loop unlocked "$helper" plain)" \
  -n cd-floor "$(loop unlocked /bin/true plain)"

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
