#!/usr/bin/env bash
# The password typed for a new xterm's zsh goes to Hushwarden's prompt alone, whatever was typed
# in the xterm a moment before, on a virtual desktop whose window manager guards against programs
# that steal the keyboard. With a global variable active, a new xterm is opened and `ls` and
# Return typed in it at once, and the first letter of another command, before the prompt shows
# (the shell's start takes two seconds); then the password and Return are typed straight on, with
# no click: the variable is released to that shell, which dropped what was typed while it asked
# (`ls` did not run, and the letter did not join the next line) and said so once, and neither the
# xterm's screen (its log of everything shown) nor zsh's history holds any part of the password,
# nor does the screen say that the shell waited for Hushwarden while the prompt waited.
# Then the same with another program holding the keyboard
# (HOLDER) as the xterm opens: what is typed goes to that program, the prompt says in its own
# words that it does not have the keyboard, and once the program lets go the prompt takes the
# keyboard by itself and takes only what is typed from then on. The first part is dark, the
# second light; screenshots go to SHOTS.
#
#   TypedAheadPrompt.sh BUNDLE FAKE_LOGIND SHOTS HOLDER
#
# Its setup, in namespaces of its own, and its helpers are FirstHourSession.sh's and
# FirstHourKeys.sh's.
set -euo pipefail

holder=$4
[ -x "$holder" ] || { echo "FAILED: no keyboard holder at $holder"; exit 1; }

# shellcheck source=FirstHourSession.sh
. "$(dirname "$0")/FirstHourSession.sh" "$@"

# Whether FILE holds any five characters running of the password.
holds_password_part() {  # file
  need "${1:-}" "a file"
  local i
  for ((i = 0; i + 5 <= ${#password}; i++)); do
    grep -qF -- "${password:i:5}" "$1" && return 0
  done
  return 1
}
no_release_under_way() { ! pgrep -f 'hush-warden-shell-helper shell-export0' >/dev/null; }
dropped_line='what was typed in this terminal while Hushwarden asked for your password was dropped'
# A new xterm whose screen is logged to FILE, as the person sees it, typed-in echo and all.
open_logged_xterm() {  # file
  need "${1:-}" "a log file"
  open_xterm -l -lf "$1"
}

# Types the password and Return with no click, as keys go wherever the keyboard is: the prompt
# takes the password whole and closes, the keyboard is the xterm's again, its shell holds the
# variable, and neither the xterm's screen nor zsh's history holds any part of the password.
password_released_to_xterm() {  # screen-log step
  need "${2:-}" "the xterm's screen log and the step"
  typed "$password"
  press Return
  wait_for 60 dialog_gone || fail "the password prompt stayed ($2): it did not take the password alone"
  wait_for 30 has_focus "$xterm_window" || fail "the keyboard did not go back to the xterm ($2)"
  # What is typed before the shell's release is over is dropped with the rest typed ahead.
  wait_for 60 no_release_under_way || fail "the shell's release did not end ($2)"
  typed "env > ~/$2.env"
  press Return
  wait_for 30 has_line "$HOME/$2.env" TYPED_AHEAD_TOKEN=typed-ahead-secret ||
    fail "the variable was not released to the new shell ($2)"
  shot "xterm-after-$2"
  ! holds_password_part "$HOME/.zsh_history" || fail "zsh's history holds part of the password ($2)"
  ! holds_password_part "$1" || fail "the xterm's screen showed part of the password ($2)"
  # Hushwarden waited for the person here, not the other way round: nothing said of waiting
  # once the prompt was up (before it, on a machine slow to bring it up, the line is due).
  [ "$(waiting_lines "$1")" = "$waiting_at_prompt" ] ||
    fail "the shell said it waited for Hushwarden while the prompt waited for the password ($2)"
}
# How many times the screen in FILE said the shell waits for Hushwarden.
waiting_lines() {  # file
  grep -acF 'waiting for Hushwarden to answer' "$1" || true
}

echo "1. Onboarding: the zsh integration installed and XTerm approved; a global variable from the command line"
start_application
wait_for 30 window_drawn || fail "the window drew nothing"
settle
onboarding_installs_zsh_integration
onboarding_approves_xterm
# zsh keeps its history as a person's usually does, and its start takes a while, as one with a
# prompt theme and plugins does: the person types in the new terminal before Hushwarden asks.
sed -i '1i sleep 2' "$HOME/.zshrc"
printf 'HISTFILE=~/.zsh_history\nHISTSIZE=1000\nSAVEHIST=1000\nsetopt INC_APPEND_HISTORY\n' >>"$HOME/.zshrc"
open_xterm
wait_for 30 has_focus "$xterm_window" || fail "the first xterm did not take the keyboard"
sleep 3   # its shell's start, with nothing to ask for yet
add_global_from_terminal TYPED_AHEAD_TOKEN typed-ahead-secret

echo "2. A new xterm, \`ls\` and half a command typed before the prompt shows, then the password straight on"
open_logged_xterm "$HOME/screen-typed-ahead.log"
wait_for 30 has_focus "$xterm_window" || fail "the new xterm did not take the keyboard"
typed ls
press Return
typed l
! other_window >/dev/null || fail "the prompt came before \`ls\` was typed: the walk typed nothing ahead"
wait_for 60 other_window >/dev/null || fail "no password prompt for the new shell"
dialog=$(other_window)
waiting_at_prompt=$(waiting_lines "$HOME/screen-typed-ahead.log")
wait_for 30 prompt_asks "$dialog" || fail "the password prompt never asked for the password"
wait_for 30 has_focus "$dialog" || fail "the prompt did not take the keyboard after \`ls\` was typed in the xterm"
shot prompt-after-typing-ahead
password_released_to_xterm "$HOME/screen-typed-ahead.log" typed-ahead
! grep -qx 'ls' "$HOME/.zsh_history" || fail "\`ls\` typed while the shell asked ran in the xterm"
said_dropped() { grep -aqF "$dropped_line" "$HOME/screen-typed-ahead.log"; }
wait_for 30 said_dropped || fail "the shell did not say that what was typed while it asked was dropped"
[ "$(grep -acF "$dropped_line" "$HOME/screen-typed-ahead.log")" = 1 ] || fail "the shell said more than once that keys were dropped"
# The letter typed with no Return after it stays where its echo put it; the line starts a line of its own.
grep -aq "^hush-warden-shell-helper: $dropped_line" "$HOME/screen-typed-ahead.log" ||
  fail "the shell's line about the dropped keys did not start a line of its own"
! grep -a 'command not found' "$HOME/screen-typed-ahead.log" || fail "a letter typed ahead joined the next line"

echo "3. Another program holds the keyboard as the next xterm opens (light)"
quit_application
sed -i '/^\[General\]/a appearance.preference=light' "$HOME/.config/Hushwarden/Hushwarden.conf"
start_application
"$holder" >"$work/holder.log" 2>&1 &
holder_pid=$!
wait_for 30 log_has holder holding || fail "the holder did not take the keyboard"
open_logged_xterm "$HOME/screen-held.log"
typed typed-while-held
press Return
wait_for 60 other_window >/dev/null || fail "no password prompt for the shell opened while the keyboard was held"
dialog=$(other_window)
waiting_at_prompt=$(waiting_lines "$HOME/screen-held.log")
# The prompt up, a wrong password typed at it: it goes where the rest went.
look_when_idle "$dialog" || fail "the prompt could not be looked at"
shot prompt-keyboard-held-elsewhere
typed "not-$password"
press Return
held_keys() { [ "$(grep -c '^key$' "$work/holder.log")" -ge $((17 + 4 + ${#password} + 1)) ]; }
wait_for 30 held_keys || fail "keys typed while another program held the keyboard went elsewhere"
kill -TERM "$holder_pid"
wait_for 30 log_has holder released || fail "the holder did not let go"
wait_for 30 has_focus "$dialog" || fail "the prompt did not take the keyboard once it was free"
wait_for 30 prompt_asks "$dialog" || fail "the prompt did not say it was ready once it had the keyboard"
look_when_idle "$dialog" || fail "the prompt could not be looked at"
shot prompt-keyboard-free-again
password_released_to_xterm "$HOME/screen-held.log" keyboard-held
! grep -q typed-while-held "$HOME/.zsh_history" || fail "what was typed while the keyboard was held ran in the xterm"
quit_application
echo PASSED
