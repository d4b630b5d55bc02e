#!/usr/bin/env bash
# What the zsh plugin adds to a shell's start, in instructions (valgrind's callgrind), which
# no load on a shared machine changes: an interactive zsh that reads the system's own
# /etc/zsh files and exits at once, with a .zshrc that is empty ("plain") or that sources
# each plugin file given, the helper at its installed path printing a stream that carries
# nothing. Only the shell itself is counted: not the helper, nor the child that starts it.
#
#   bench/zsh-plugin-start.sh PLUGIN_FILE...      (e.g. BUILD/app/installer/zsh/hush-warden.plugin.zsh)
set -euo pipefail
(( $# )) || { echo "usage: $0 PLUGIN_FILE..." >&2; exit 2; }
command -v valgrind > /dev/null || { echo "needs valgrind" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/.local/libexec/hush-warden" "$work/zdot"
printf '#!/bin/sh\nprintf '"'"'HUSHWARDEN2\\0\\0'"'"'\n' > "$work/home/.local/libexec/hush-warden/hush-warden-shell-helper"
chmod 0700 "$work/home/.local/libexec/hush-warden/hush-warden-shell-helper"

# The instructions of the shell's own process for one .zshrc.
counted() {
  printf '%s' "$1" > "$work/zdot/.zshrc"
  env -i "HOME=$work/home" "ZDOTDIR=$work/zdot" PATH=/usr/bin:/bin TERM=dumb LANG=C.UTF-8 \
    valgrind --tool=callgrind --callgrind-out-file=/dev/null zsh -i -c exit < /dev/null 2>&1 |
    awk 'NR == 1 { split($1, p, "=="); pid = p[2] } $0 ~ "^=="pid"==.*Collected" { print $4 }'
}

plain=$(counted '')
printf '%-60s %12s %6s\n' zshrc instructions ratio
printf '%-60s %12s %6s\n' plain "$plain" 1.00
for plugin in "$@"; do
  file="$(cd "$(dirname "$plugin")" && pwd)/$(basename "$plugin")"
  with=$(counted "source '$file'")
  printf '%-60s %12s %6.2f\n' "$plugin" "$with" "$(echo "$with / $plain" | bc -l)"
done
