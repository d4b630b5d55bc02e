#!/usr/bin/env bash
# A terminal closed while its shell's password prompt is up takes the prompt with it, and the
# next terminal is served. With a global variable active under "Confirm each release", a new
# xterm's zsh asks for the password; the xterm is closed as the prompt waits (its shell and the
# helper go with it): within a few seconds the prompt is gone, no failed login is counted, and
# a new xterm's prompt comes up and releases the variable to that shell. While that prompt is
# up a third xterm is opened: its shell is refused, and told which release holds it up (the
# zsh session, its terminal and its folder). Dark first, then light; screenshots go to SHOTS.
#
#   ClosedTerminalPrompt.sh BUNDLE FAKE_LOGIND SHOTS
#
# Its setup, in namespaces of its own, and its helpers are FirstHourSession.sh's and
# FirstHourKeys.sh's.
set -euo pipefail

# shellcheck disable=SC2034 # read by FirstHourSession.sh
pam_failures_counted=1
# shellcheck source=FirstHourSession.sh
. "$(dirname "$0")/FirstHourSession.sh" "$@"

no_release_under_way() { ! pgrep -f 'hush-warden-shell-helper shell-export0' >/dev/null; }
open_logged_xterm() {  # file
  need "${1:-}" "a log file"
  open_xterm -l -lf "$1"
}
prompt_up() { other_window >/dev/null; }
# Gone, or ended and not yet reaped by the namespace's first process.
process_gone() { need "${1:-}" "a process"; [ ! -e "/proc/$1" ] || grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }

# Opens an xterm, waits for its shell's prompt and closes the xterm under it, as a person
# closes a terminal window: the prompt goes within a few seconds, however long it had left,
# with nothing counted, and the helper, the shell and the xterm are gone.
closed_under_prompt() {  # step
  need "${1:-}" "a step"
  local refused_before xterm_pid
  refused_before=$(refusals)
  open_xterm
  xterm_pid=$(xdotool getwindowpid "$xterm_window")
  wait_for 60 prompt_up || fail "no password prompt for the new shell ($1)"
  dialog=$(other_window)
  wait_for 30 prompt_asks "$dialog" || fail "the password prompt never asked for the password ($1)"
  look_when_idle "$dialog" || fail "the prompt could not be looked at ($1)"
  shot "prompt-before-closing-$1"
  need "$xterm_pid" "the xterm's process"
  # As its window's close button does: the xterm ends, and the kernel hangs up its shell.
  kill -TERM "$xterm_pid"
  wait_for 30 process_gone "$xterm_pid" || fail "the xterm did not close ($1)"
  # Three times the couple of seconds a person would wait, for a slow machine.
  wait_for 6 dialog_gone || fail "the prompt stayed up after its terminal was closed ($1)"
  wait_for 30 no_release_under_way || fail "the closed terminal's helper is still there ($1)"
  settle
  shot "prompt-gone-with-its-terminal-$1"
  ! prompt_up || fail "a window of the application other than its own came up ($1)"
  [ "$(refusals)" = "$refused_before" ] || fail "PAM counted a failed login for the withdrawn prompt ($1)"
}

# The next xterm is served: its prompt comes up and the variable reaches its shell. With its
# prompt up, one more xterm is opened, whose shell is told what holds it up.
next_terminal_served() {  # step
  need "${1:-}" "a step"
  local served refused
  open_logged_xterm "$HOME/screen-next-$1.log"
  served=$xterm_window
  wait_for 60 prompt_up || fail "no password prompt for the next terminal: it was refused ($1)"
  dialog=$(other_window)
  wait_for 30 prompt_asks "$dialog" || fail "the next terminal's prompt never asked ($1)"
  open_logged_xterm "$HOME/screen-refused-$1.log"
  refused=$xterm_window
  refused_log="$HOME/screen-refused-$1.log"
  said_busy() { grep -aqF 'Another protected operation is already in progress' "$refused_log"; }
  wait_for 60 said_busy || fail "the third terminal's shell was not refused while a prompt was up ($1)"
  grep -aq 'It is the release to a new zsh session (process [0-9]*) on /dev/pts/[0-9]* opened by .*xterm.* in ~' \
    "$HOME/screen-refused-$1.log" || fail "the refused shell was not told which release holds it up ($1)"
  shot "refused-shell-told-which-$1"
  xdotool windowclose "$refused" 2>/dev/null || true
  xterm_window=$served
  wait_for 30 has_focus "$dialog" || activate "$dialog" || fail "the prompt did not take the keyboard ($1)"
  # The third xterm came up by itself while the prompt held the keyboard: the prompt kept it, and
  # takes nothing until the person clicks it.
  click_prompt
  wait_for 30 prompt_asks "$dialog" || fail "the prompt did not ask again once it was clicked ($1)"
  typed "$password"
  press Return
  wait_for 60 dialog_gone || fail "the next terminal's prompt did not take the password ($1)"
  wait_for 60 no_release_under_way || fail "the next terminal's release did not end ($1)"
  activate "$served" || fail "the served xterm did not take the keyboard ($1)"
  typed "env > ~/$1.env"
  press Return
  wait_for 30 has_line "$HOME/$1.env" CLOSED_TERMINAL_TOKEN=closed-terminal-secret ||
    fail "the variable was not released to the next terminal's shell ($1)"
  shot "next-terminal-served-$1"
  xdotool windowclose "$served" 2>/dev/null || true
}

echo "1. Onboarding: the zsh integration installed and XTerm approved; a global variable from the command line"
onboarding_then_global_from_terminal CLOSED_TERMINAL_TOKEN closed-terminal-secret

echo "2. A terminal closed under its prompt (dark): the prompt goes, and the next terminal is served"
closed_under_prompt dark
next_terminal_served dark

echo "3. The same in the light scheme"
quit_application
sed -i '/^\[General\]/a appearance.preference=light' "$HOME/.config/Hushwarden/Hushwarden.conf"
start_application
closed_under_prompt light
next_terminal_served light
quit_application
echo PASSED
