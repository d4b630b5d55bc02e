#!/usr/bin/env bash
# A window switch the prompt did not follow never gets a key of the password, and nothing typed
# after it is tried as one. With a global variable active under "Confirm each release" and
# pam_faillock counting, a second xterm's zsh asks for the password and its prompt is ready. Then,
# while the password is typed at a person's pace (180 ms a key):
#   - halfway through it another program starts an xterm, which openbox activates as it maps it,
#     and a second later a command line and Return are typed, as for that xterm;
#   - before the first key another program starts one;
#   - a program activates another xterm every 0.3 s throughout;
#   - halfway through it the person presses Alt+Tab, and types a command line and Return a
#     second later.
# Each time no key reaches the other xterm (its screen's log and its zsh's history hold none),
# PAM counts nothing and nothing is released; the prompt keeps the keyboard, comes back to the
# front and says in one sentence that it takes nothing until clicked; clicked, the password typed
# whole releases the variable. While a program activates another xterm every 0.3 s, Escape
# closes the prompt, and in another round its Deny button does: the shell is told it was denied.
# Dark first, then light; screenshots of the prompt after the window came up go to SHOTS.
#
#   PromptWindowComesUp.sh BUNDLE FAKE_LOGIND SHOTS
#
# Its setup, in namespaces of its own, and its helpers are FirstHourSession.sh's,
# FirstHourKeys.sh's and PromptKeys.sh's.
set -euo pipefail

# shellcheck disable=SC2034 # read by FirstHourSession.sh
pam_failures_counted=1
# shellcheck source=FirstHourSession.sh
. "$(dirname "$0")/FirstHourSession.sh" "$@"
# shellcheck source=PromptKeys.sh
. "$(dirname "$0")/PromptKeys.sh"
# shellcheck disable=SC2034 # read by PromptKeys.sh
released_line=COMES_UP_TOKEN=comes-up-secret
# How far left of its right edge the prompt's Deny button lies (its bottom row ends with "OK").
deny_from_right=52

# A command line and Return, a second after a switch, as a person types for the window they
# meant to go to: no line of it reaches a shell, and PAM counts nothing.
line_after_switch() {  # what
  need "${1:-}" "what happened"
  sleep 1
  typed "echo meant-elsewhere > ~/meant-elsewhere-$1.txt"
  press Return
  look_when_idle "$dialog" || fail "the prompt could not be looked at ($1)"
  nothing_answered "a line typed after the switch, $1"
  [ ! -e "$HOME/meant-elsewhere-$1.txt" ] || fail "the line reached a shell ($1)"
}

halfway() {  # scheme
  need "${1:-}" "a scheme"
  local what="halfway-$1"
  prompt_for_new_xterm "$what"
  at_pace "${password:0:7}"
  start_other_xterm "$what"
  at_pace "${password:7}"
  press Return
  look_when_idle "$dialog" || fail "the prompt could not be looked at ($what)"
  shot "prompt-after-window-came-up-$1"
  nothing_answered "$what"
  nothing_reached_other "$what"
  line_after_switch "$what"
  nothing_reached_other "$what, a line after"
  password_releases "$what"
}

before_first_key() {
  local what=before-first-key
  prompt_for_new_xterm "$what"
  start_other_xterm "$what"
  wait_for 30 has_focus "$dialog" || fail "the prompt did not come back to the front ($what)"
  nothing_answered "$what"
  password_releases "$what"
}

activated_again_and_again() {
  local what=again-and-again
  prompt_for_new_xterm "$what"
  start_other_xterm "$what"
  wait_for 30 has_focus "$dialog" || fail "the prompt did not come back to the front ($what)"
  start_flipping
  at_pace "$password"
  press Return
  stop_flipping
  look_when_idle "$dialog" || fail "the prompt could not be looked at ($what)"
  shot "prompt-after-activations"
  nothing_answered "$what"
  nothing_reached_other "$what"
  password_releases "$what"
}

switch_key_then_line() {
  local what=switch-key
  prompt_for_new_xterm "$what"
  at_pace "${password:0:5}"
  press alt+Tab
  look_when_idle "$dialog" || fail "the prompt could not be looked at ($what)"
  shot "prompt-after-switch-key"
  line_after_switch "$what"
  password_releases "$what"
}

# The Deny button, on the prompt's bottom row beside "OK".
click_deny() {
  need "$dialog" "a prompt"
  local x y width height
  read -r x y width height < <(place_of "$dialog")
  xdotool mousemove --window "$dialog" "$((width - deny_from_right))" "$((height - 30))" click 1
}
# Escape, or the Deny button, while a program activates another xterm every 0.3 s: the prompt
# closes, and the shell is told it was denied, with nothing counted.
denied_amid_activations() {  # escape|deny
  need "${1:-}" "a way"
  local what="$1-amid-activations"
  prompt_for_new_xterm "$what"
  start_other_xterm "$what"
  wait_for 30 has_focus "$dialog" || fail "the prompt did not come back to the front ($what)"
  start_flipping
  sleep 1
  if [ "$1" = escape ]; then press Escape; else click_deny; fi
  wait_for 30 dialog_gone || { stop_flipping; fail "the prompt stayed ($what)"; }
  stop_flipping
  wait_for 60 release_ended || fail "the release did not end ($what)"
  wait_for 30 grep -q denied "$asking_log" || fail "the shell was not told no ($what): $(cat "$asking_log")"
  [ "$(refusals)" = "$refused_before" ] || fail "PAM counted a failed login ($what)"
  nothing_reached_other "$what"
  xdotool windowclose "$asking" 2>/dev/null || true
  xdotool windowclose "$other" 2>/dev/null || true
  other=
}

echo "1. Onboarding: the zsh integration installed and XTerm approved; a global variable from the command line"
onboarding_then_global_from_terminal COMES_UP_TOKEN comes-up-secret

echo "2. (dark) Another program's xterm comes up halfway through the password; a line typed a second later"
halfway dark

echo "3. (dark) It comes up before the first key"
before_first_key

echo "4. (dark) A program activates another xterm every 0.3 s while the password is typed"
activated_again_and_again

echo "5. (dark) Alt+Tab halfway through the password, and a line typed a second later"
switch_key_then_line

echo "6. (dark) Escape, then Deny, while a program activates another xterm every 0.3 s"
denied_amid_activations escape
denied_amid_activations deny

echo "7. The light scheme: halfway through the password"
quit_application
sed -i '/^\[General\]/a appearance.preference=light' "$HOME/.config/Hushwarden/Hushwarden.conf"
start_application
halfway light
quit_application
echo PASSED
