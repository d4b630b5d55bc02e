#!/usr/bin/env bash
# A person whose ~/.zshenv moves zsh's startup files to ~/.config/zsh (export ZDOTDIR=...),
# and a Hushwarden started as a desktop starts it, which never reads ~/.zshenv and so has no
# ZDOTDIR: from the application menu, at login (--launched-at-login) and by the session bus
# when a new terminal's shell asks for it. The onboarding installs into ~/.config/zsh/.zshrc,
# the .zshrc zsh reads there, and every later start, each way, finds that installation
# current and serves a new terminal's zsh. Dark first, then light; screenshots go to SHOTS.
# With FIRST "terminal", the first start is one from a terminal whose zsh read ~/.zshenv, so
# the application has that ZDOTDIR, and the installation it makes is the one every later
# start without it finds current.
#
#   ZdotdirFromZshenv.sh BUNDLE FAKE_LOGIND SHOTS [FIRST]
#
# Its setup, in namespaces of its own, and its helpers are FirstHourSession.sh's and
# FirstHourKeys.sh's.
set -euo pipefail

first=${4:-menu}
# shellcheck source=FirstHourSession.sh
. "$(dirname "$0")/FirstHourSession.sh" "$@"

mkdir -p "$HOME/.config/zsh"
# shellcheck disable=SC2016 # written for zsh to expand
printf '%s\n' 'export ZDOTDIR=$HOME/.config/zsh' >"$HOME/.zshenv"
printf '%s\n' 'export EDITOR=vi' >"$HOME/.config/zsh/.zshrc"
# shellcheck disable=SC2034 # read by FirstHourSession.sh
zshrc_file=$HOME/.config/zsh/.zshrc

# Started as a desktop starts it: no ZDOTDIR in its environment, whatever ~/.zshenv says.
without_zdotdir() { need "${1:-}" "a process"; ! tr '\0' '\n' <"/proc/$1/environ" | grep -q '^ZDOTDIR='; }
# Started with ARGS, with no window to wait for: the agent listens only where the installation
# was found current.
start_quietly() {  # args...
  "$app" "$@" >"$work/app.log" 2>&1 &
  app_pid=$!
  wait_for 60 log_has app "instance: running" || fail "the application did not start ($*)"
  without_zdotdir "$app_pid" || fail "the application was started with ZDOTDIR ($*)"
  wait_for 60 log_has app "(listening)" || fail "the agent did not listen: the installation was not found ($*)"
}
bus_started() { pgrep -f "Hushwarden --background" >/dev/null; }
no_release_under_way() { ! pgrep -f 'hush-warden-shell-helper shell-export0' >/dev/null; }
# A new xterm's zsh asks for the password, and once it is given holds the variable.
served() {  # step
  need "${1:-}" "a step"
  open_xterm -l -lf "$HOME/screen-$1.log"
  local served=$xterm_window
  # Started by the session bus for this shell, with sanitizers on a busy machine, the
  # application can come up later than the helper waits for it: the shell then starts with
  # nothing and says the agent is unavailable, and the application it started serves the next.
  if ! wait_for 60 other_window >/dev/null; then
    [ "$1" = bus ] && grep -q "local agent is unavailable" "$HOME/screen-$1.log" ||
      fail "no password prompt for the new terminal's shell ($1): $(cat "$HOME/screen-$1.log")"
    wait_for 60 bus_started || fail "the session bus started no application ($1)"
    echo "   no prompt: the application started later than the helper waits; asking again from a new shell"
    in_xterm 'exec zsh'
    wait_for 60 other_window >/dev/null || fail "no password prompt for the next shell ($1): $(cat "$HOME/screen-$1.log")"
  fi
  dialog=$(other_window)
  wait_for 30 prompt_asks "$dialog" || fail "the prompt never asked for the password ($1)"
  wait_for 30 has_focus "$dialog" || activate "$dialog" || fail "the prompt did not take the keyboard ($1)"
  shot "prompt-$1"
  typed "$password"
  press Return
  wait_for 60 dialog_gone || fail "the prompt did not take the password ($1)"
  wait_for 60 no_release_under_way || fail "the release did not end ($1)"
  activate "$served" || fail "the xterm did not take the keyboard ($1)"
  typed "env > ~/$1.env"
  press Return
  wait_for 30 has_line "$HOME/$1.env" ZDOTDIR_TOKEN=zdotdir-secret ||
    fail "the variable did not reach the new terminal's shell ($1)"
  xdotool windowclose "$served" 2>/dev/null || true
}

if [ "$first" = terminal ]; then
  echo "1. From a terminal, with ZDOTDIR (dark): the onboarding installs into ~/.config/zsh/.zshrc"
  ZDOTDIR=$HOME/.config/zsh start_application
  ! without_zdotdir "$app_pid" || fail "the application was started without ZDOTDIR"
else
  echo "1. From the menu (dark): the onboarding installs into ~/.config/zsh/.zshrc; a new terminal is served"
  start_application
  without_zdotdir "$app_pid" || fail "the application was started with ZDOTDIR"
fi
wait_for 30 window_drawn || fail "the window drew nothing"
settle
onboarding_installs_zsh_integration
[ ! -e "$HOME/.zshrc" ] || fail "a block went to ~/.zshrc, which this zsh never reads"
head -n 1 "$HOME/.zshenv" | grep -qx '# >>> Hushwarden >>>' || fail "no block at the top of ~/.zshenv"
head -n 1 "$HOME/.config/zsh/.zshenv" | grep -qx '# >>> Hushwarden >>>' || fail "no block at the top of ~/.config/zsh/.zshenv"
onboarding_approves_xterm
open_xterm
wait_for 30 has_focus "$xterm_window" || fail "the first xterm did not take the keyboard"
sleep 1   # its shell's start, with nothing to ask for yet
add_global_from_terminal ZDOTDIR_TOKEN zdotdir-secret
xdotool windowclose "$xterm_window" 2>/dev/null || true
served "$first"
quit_application

echo "2. From the menu, again, and at login (dark): the installation is current, the agent listens"
start_application
without_zdotdir "$app_pid" || fail "the application was started with ZDOTDIR"
served menu-again
quit_application
start_quietly --launched-at-login
served login
quit_application

echo "3. Light: started by the session bus for a new terminal, then from the menu"
sed -i '/^\[General\]/a appearance.preference=light' "$HOME/.config/Hushwarden/Hushwarden.conf"
window=
served bus
app_pid=$(pgrep -f "Hushwarden --background" | head -1)
need "$app_pid" "the application the session bus started"
without_zdotdir "$app_pid" || fail "the session bus started the application with ZDOTDIR"
quit_application
start_application
served menu-light
shot window-light
quit_application
echo PASSED
