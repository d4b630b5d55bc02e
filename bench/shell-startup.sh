#!/usr/bin/env bash
# What the zsh integration costs a shell, side by side in one hyperfine run:
#   plain          zsh -i -c exit with an empty startup file
#   plugin         the same with the plugin, the agent releasing 20 global variables
#   cd-selector    50 changes into a folder whose .env.warden names 5 variables (and back)
#   cd-plain       50 changes into a folder without a selector (and back)
#   cd-floor       the same 100 changes with the hook running /bin/true
# and the ratios of the aims: plugin/plain, cd-plain/cd-floor, cd-selector/cd-floor.
#
# The agent is the stand-in application of the command-line tests (the real agent server
# and wire protocol, values from a table) in its mode that trusts any caller: hyperfine
# and this script are shells above the measured zsh, which the real policy would refuse.
#
#   bench/shell-startup.sh BUILD_FOLDER [hyperfine options...]
set -euo pipefail
build="$(cd "${1:?build folder}" && pwd)"
shift || true
command -v hyperfine > /dev/null || { echo "hyperfine is missing: scripts/install-deps.sh installs it" >&2; exit 2; }

work="$(mktemp -d)"
chmod 0755 "$work"
cleanup() {
  [ -n "${agent_input:-}" ] && exec {agent_input}>&-
  [ -n "${agent_pid:-}" ] && wait "$agent_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

home="$work/home"
mkdir -p "$home/.local/libexec/hush-warden" "$home/zdot" "$home/empty" "$home/project" "$home/plain" "$home/other"
helper="$home/.local/libexec/hush-warden/hush-warden-shell-helper"
cp "$build/tools/hush-warden-shell-helper/hw_test_shell_helper" "$helper"
chmod 0755 "$helper"
plugin="$build/app/installer/zsh/hush-warden.plugin.zsh"
echo "source '$plugin'" > "$home/zdot/.zshrc"
printf 'SCOPED_1\nSCOPED_2\nSCOPED_3\nSCOPED_4\nSCOPED_5\n' > "$home/project/.env.warden"

arguments=(--home "$home" --trust-any-caller)
for i in $(seq 1 20); do arguments+=(--global "GLOBAL_$i=value number $i with some length to it"); done
for i in 1 2 3 4 5; do arguments+=(--scoped "SCOPED_$i=$home/project=scoped value $i"); done

fifo="$work/agent-input"
mkfifo "$fifo"
"$build/tools/testing/hw_cli_test_application" "${arguments[@]}" < "$fifo" > "$work/agent-ready" &
agent_pid=$!
exec {agent_input}> "$fifo"
for _ in $(seq 1 100); do grep -q ready "$work/agent-ready" 2> /dev/null && break; sleep 0.05; done

# The chpwd hook as the plugin runs it, or with /bin/true in the helper's place.
cat > "$work/cd-loop.zsh" << 'ZSH'
hook_program=$1 project=$2 plain=$3 other=$4 target=$5
_bench_chpwd() { local s; s="$(exec "$hook_program" shell-export0 --phase chpwd < /dev/null)" }
autoload -Uz add-zsh-hook
add-zsh-hook chpwd _bench_chpwd
[[ $target == project ]] && target=$project || target=$plain
repeat 50 { cd $target; cd $other }
ZSH

common=(env -i "HOME=$home" "HUSHWARDEN_TEST_HOME=$home" PATH=/usr/bin:/bin TERM=dumb)
export_json="$work/results.json"
hyperfine -N --warmup 3 "$@" --export-json "$export_json" \
  -n plain "${common[*]} ZDOTDIR=$home/empty zsh -i -c exit" \
  -n plugin "${common[*]} ZDOTDIR=$home/zdot zsh -i -c exit" \
  -n cd-selector "${common[*]} zsh -f $work/cd-loop.zsh $helper $home/project $home/plain $home/other project" \
  -n cd-plain "${common[*]} zsh -f $work/cd-loop.zsh $helper $home/project $home/plain $home/other plain" \
  -n cd-floor "${common[*]} zsh -f $work/cd-loop.zsh /bin/true $home/project $home/plain $home/other plain"

# Each 100-change loop counts once per change into its target: the changes back run the
# hook too, on a folder without a selector, in all three loops alike.
python3 - "$export_json" << 'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
print()
print(f"plugin / plain              {r['plugin'] / r['plain']:.2f}x  (aim: under 2x)")
print(f"cd-plain / cd-floor         {r['cd-plain'] / r['cd-floor']:.2f}x  (aim: within 1.2x)")
print(f"cd-selector / cd-floor      {r['cd-selector'] / r['cd-floor']:.2f}x  (aim: within 2x)")
PY
