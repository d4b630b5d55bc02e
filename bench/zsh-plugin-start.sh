#!/usr/bin/env bash
# What the zsh plugin adds to a shell's start, in instructions (valgrind's callgrind), which
# no load on a shared machine changes: an interactive zsh that reads the system's own
# /etc/zsh files and exits at once, with a .zshrc that is empty ("plain") or that sources
# each plugin file given, the helper at its installed path printing a stream that carries
# nothing. Only the shell itself is counted: not the helper, nor the child that starts it.
# Then the same start with a stream of three usual names, and with one that also carries
# http_proxy: the first name with a lower-case letter a shell receives makes it read the
# names with a lower-case letter that the plugin keeps after its last command.
#
# Then what a prompt and its command line cost on a terminal, as a person's shell runs them
# (see terminal below): per line, the shell with the plugin less the one with an empty
# .zshrc, and that as a share of the plugin's usual start above. This is the figure that
# counts; the loop below calls the hooks as plain functions, without the line editor or
# its widgets, and shows where the cost lies.
#
# Then what the plugin's hooks cost a shell that has sourced it, CALLS times each, less the
# same loop without them: a change of folder into a folder and back out, the helper's answer
# carrying nothing ("cd", per change); and the hooks zsh runs for a prompt and for the
# command line after it ("prompt and line", per pair), called as zsh calls its precmd and
# preexec lists, with the line editor's zle-line-finish between them where the plugin has
# one (called as a function: this shell has no line editor).
#
# zsh reads PLUGIN_FILE.zwc in the plugin's place where one stands beside it, at least as
# new and from the same zsh, as the installer puts it and as the build leaves it; each
# line says which of the two the shell read ("compiled" or "source").
#
# With --zshenv, last: what each ZSHENV_FILE (a .zshenv as an installation left it, the
# environment block at its top or at its end) costs every zsh, `zsh -c true` with it less the
# same with none, and the usual start above (the first plugin, the usual stream) with it.
#
#   bench/zsh-plugin-start.sh [--calls N] [--lines N] [--zshenv ZSHENV_FILE]... PLUGIN_FILE...
#     (e.g. BUILD/app/installer/zsh/hush-warden.plugin.zsh, or
#      HOME/.config/hush-warden/hush-warden.plugin.zsh; CALLS is 200 and LINES 20 unless
#      given)
set -euo pipefail
calls=200 lines=20 zshenvs=()
while :; do
  case "${1:-}" in
    (--calls) calls=${2:?calls}; shift 2 ;;
    (--lines) lines=${2:?lines}; shift 2 ;;
    (--zshenv) zshenvs+=("$(cd "$(dirname "${2:?zshenv}")" && pwd)/$(basename "$2")"); shift 2 ;;
    (*) break ;;
  esac
done
(( $# )) || { echo "usage: $0 [--calls N] PLUGIN_FILE..." >&2; exit 2; }
command -v valgrind > /dev/null || { echo "needs valgrind" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/.local/libexec/hush-warden" "$work/home/a" "$work/zdot"
helper="$work/home/.local/libexec/hush-warden/hush-warden-shell-helper"
# The helper prints the stream in $work/stream.
printf '#!/bin/sh\ncat "%s"\n' "$work/stream" > "$helper"
chmod 0700 "$helper"

# The instructions of the shell's own process for one .zshrc and one stream.
counted() {
  printf '%s' "$1" > "$work/zdot/.zshrc"
  printf "$2" > "$work/stream"
  env -i "HOME=$work/home" "ZDOTDIR=$work/zdot" PATH=/usr/bin:/bin TERM=dumb LANG=C.UTF-8 \
    valgrind --tool=callgrind --callgrind-out-file=/dev/null zsh -i -c exit < /dev/null 2>&1 |
    awk 'NR == 1 { split($1, p, "=="); pid = p[2] } $0 ~ "^=="pid"==.*Collected" { print $4 }'
}

# The instructions of a shell that has sourced PLUGIN_FILE and runs a loop of CALLS rounds of
# "cd" or "prompt" ("none": the loop alone).
hooks() {
  printf 'HUSHWARDEN2\0\0' > "$work/stream"
  (cd "$work/home" && env -i "HOME=$work/home" PATH=/usr/bin:/bin LANG=C.UTF-8 \
    valgrind --tool=callgrind --callgrind-out-file=/dev/null zsh -f -c '
      source $1 || exit 2
      local -i i calls=$3
      local h line=:
      [[ $2 == prompt ]] && typeset -f _hush_warden_line_finish > /dev/null && line=_hush_warden_line_finish
      case $2 in
        (cd) for (( i = 0; i < calls; i++ )); do cd a; cd ..; done ;;
        (cd-none) for (( i = 0; i < calls; i++ )); do builtin cd -q a; builtin cd -q ..; done ;;
        (prompt|prompt-none)
          [[ $2 == prompt ]] || precmd_functions=() preexec_functions=()
          for (( i = 0; i < calls; i++ )); do
            for h in $precmd_functions; do $h; done
            $line
            for h in $preexec_functions; do $h "true" "true" "true"; done
          done ;;
      esac' zsh "$1" "$2" "$calls" < /dev/null 2>&1 |
    awk 'NR == 1 { split($1, p, "=="); pid = p[2] } $0 ~ "^=="pid"==.*Collected" { print $4 }')
}

# The instructions of an interactive zsh on a terminal (zsh/zpty) that reads the system's
# own /etc/zsh files, with the line editor, Debian's zle-line-init and zle-line-finish
# widgets among them (set where the terminal has keypad modes, as xterm's has), and a
# .zshrc that is empty or sources PLUGIN_FILE, the helper answering with a stream that
# carries nothing: LINES command lines ":" typed one at a time, each once the prompt is
# back, then "exit". Every line goes through what a terminal runs for it: the precmd
# hooks and the prompt, the line editor and its widgets, the preexec hooks, the command.
# Only the shell itself is counted, not the helper it starts.
terminal() {
  printf '%s\nPS1=hw-ready%%#\ \n' "$1" > "$work/zdot/.zshrc"
  printf 'HUSHWARDEN2\0\0' > "$work/stream"
  rm -f "$work"/vg.* "$work/pid"
  (cd "$work/home" && zsh -f -c '
    zmodload zsh/zpty || exit 2
    local out
    zpty -b shell "echo \$\$ > $1/pid; exec env -i HOME=$1/home ZDOTDIR=$1/zdot PATH=/usr/bin:/bin TERM=xterm \
      LANG=C.UTF-8 valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-file=$1/vg.%p zsh -i"
    zpty -r shell out "*hw-ready* " || exit 2
    repeat $2; do zpty -w shell :; zpty -r shell out "*hw-ready* " || exit 2; done
    zpty -w shell exit
    while zpty -r shell out; do :; done
    zpty -d shell 2> /dev/null
    return 0' zsh "$work" "$2") || { echo "the terminal run failed" >&2; exit 1; }
  # The terminal closes as the shell exits, before valgrind has written its figures.
  local log="$work/vg.$(cat "$work/pid")" i
  for (( i = 0; i < 600; i++ )); do grep -q Collected "$log" 2> /dev/null && break; sleep 0.1; done
  awk '/Collected/ { print $4 }' "$log"
}

empty='HUSHWARDEN2\0\0'
usual='HUSHWARDEN2\0G\0DATABASE_URL\0postgres://db\0G\0PGHOST\0db\0S\0API_TOKEN\0t\0\0'
lower='HUSHWARDEN2\0G\0DATABASE_URL\0postgres://db\0G\0PGHOST\0db\0S\0API_TOKEN\0t\0G\0http_proxy\0http://proxy:3128\0\0'
plain=$(counted '' "$empty")
printf '%-60s %12s %6s\n' "zshrc, stream" instructions ratio
printf '%-60s %12s %6s\n' plain "$plain" 1.00
for plugin in "$@"; do
  file="$(cd "$(dirname "$plugin")" && pwd)/$(basename "$plugin")"
  read="source"
  [[ -f "$file.zwc" && ! "$file.zwc" -ot "$file" ]] &&
    zsh -f -c 'zcompile -t "$1.zwc"' zsh "$file" > /dev/null 2>&1 && read="compiled"
  for stream in empty usual lower; do
    with=$(counted "source '$file'" "${!stream}")
    printf '%-60s %12s %6.2f\n' "$(basename "$plugin") ($read), $stream" "$with" "$(echo "$with / $plain" | bc -l)"
  done
done
printf "\n%-60s %12s\n" "hooks ($calls rounds)" instructions
for plugin in "$@"; do
  file="$(cd "$(dirname "$plugin")" && pwd)/$(basename "$plugin")"
  for kind in cd prompt; do
    with=$(hooks "$file" $kind)
    without=$(hooks "$file" $kind-none)
    per=$(( (with - without) / calls ))
    [ $kind = cd ] && per=$(( per / 2 ))
    printf '%-60s %12s\n' "$(basename "$plugin"), $([ $kind = cd ] && echo "cd, per change" || echo "prompt and line, per pair")" "$per"
  done
done

# A line on a terminal: what LINES lines add to a start, per line, with and without the plugin.
printf "\n%-60s %12s %9s\n" "terminal, prompt and command line ($lines lines)" instructions "of start"
plain0=$(terminal '' 0)
plainn=$(terminal '' "$lines")
plainline=$(( (plainn - plain0) / lines ))
printf '%-60s %12s\n' "plain, per line" "$plainline"
for plugin in "$@"; do
  file="$(cd "$(dirname "$plugin")" && pwd)/$(basename "$plugin")"
  start=$(counted "source '$file'" "$usual")
  with0=$(terminal "source '$file'" 0)
  withn=$(terminal "source '$file'" "$lines")
  per=$(( (withn - with0) / lines - plainline ))
  printf '%-60s %12s %8.2f%%\n' "$(basename "$plugin"), added per line" "$per" "$(echo "100 * $per / $start" | bc -l)"
done

# Every zsh reads the .zshenv, a script's too: what its block costs where it does nothing.
(( ${#zshenvs[@]} )) || exit 0
plugin="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
# The instructions of `zsh -c true`, or of the usual interactive start, with .zshenv FILE ("": none).
with_zshenv() {
  rm -f "$work/zdot/.zshenv"
  [ -z "$1" ] || cp "$1" "$work/zdot/.zshenv"
  if [ "$2" = script ]; then
    env -i "HOME=$work/home" "ZDOTDIR=$work/zdot" PATH=/usr/bin:/bin LANG=C.UTF-8 \
      valgrind --tool=callgrind --callgrind-out-file=/dev/null zsh -c true < /dev/null 2>&1 |
      awk 'NR == 1 { split($1, p, "=="); pid = p[2] } $0 ~ "^=="pid"==.*Collected" { print $4 }'
  else
    counted "source '$plugin'" "$usual"
  fi
}
printf "\n%-60s %12s %12s\n" ".zshenv" "zsh -c true" "usual start"
printf '%-60s %12s %12s\n' "none" "$(with_zshenv '' script)" "$(with_zshenv '' usual)"
for zshenv in "${zshenvs[@]}"; do
  printf '%-60s %12s %12s\n' "$(basename "$zshenv")" "$(with_zshenv "$zshenv" script)" "$(with_zshenv "$zshenv" usual)"
done
