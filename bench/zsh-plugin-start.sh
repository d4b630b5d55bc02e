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
# zsh reads PLUGIN_FILE.zwc in the plugin's place where one stands beside it, at least as
# new and from the same zsh, as the installer puts it and as the build leaves it; each
# line says which of the two the shell read ("compiled" or "source").
#
#   bench/zsh-plugin-start.sh PLUGIN_FILE...      (e.g. BUILD/app/installer/zsh/hush-warden.plugin.zsh,
#                                                  or HOME/.config/hush-warden/hush-warden.plugin.zsh)
set -euo pipefail
(( $# )) || { echo "usage: $0 PLUGIN_FILE..." >&2; exit 2; }
command -v valgrind > /dev/null || { echo "needs valgrind" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/.local/libexec/hush-warden" "$work/zdot"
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
