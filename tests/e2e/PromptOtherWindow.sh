#!/usr/bin/env bash
# Keys typed into another window while a new shell's password prompt waits are that window's.
# With a global variable active under "Confirm each release", a first xterm is served; a second
# xterm's zsh asks for the password and its prompt is ready. The person clicks the first xterm
# (the desktop makes it the active window) and types a command line and Return there straight
# away: pam_faillock counts nothing, the prompt stays and nothing is released. The prompt says it
# let the keyboard go, and the next line typed there runs in that xterm. Then, as for a `sudo` in
# that xterm, the password and Return typed there: read by the xterm's own program, no release.
# Then the person comes back to the prompt, which settles and takes the password: the variable
# reaches the second xterm's shell, with nothing counted. Dark first, then light; screenshots of
# the prompt while the other xterm is active, and ready again, go to SHOTS.
#
#   PromptOtherWindow.sh BUNDLE FAKE_LOGIND SHOTS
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
released_line=OTHER_WINDOW_TOKEN=other-window-secret
# The prompt's field is greyed, without its accent ring: it takes no typing.
prompt_let_go() { window_shown "$dialog" && ! prompt_asks "$dialog"; }

# Nothing of what was typed into the other xterm became an answer: the prompt is still up,
# the shell's release still waits for it, and PAM counted nothing (said as this test's own).
nothing_answered() {  # what
  need "${1:-}" "what was typed"
  window_shown "$dialog" || fail "the prompt took $1 typed into the other xterm and closed"
  release_under_way || fail "the release went through with $1 typed into the other xterm"
  [ "$(refusals)" = "$refused_before" ] || fail "PAM counted $1 typed into the other xterm as a failed login"
}

other_window_keys() {  # scheme
  need "${1:-}" "a scheme"
  local other asking
  # The first xterm is served, as any terminal already open is; it stands below the prompt,
  # which the screenshots show whole.
  open_xterm -geometry 100x18+0+540
  other=$xterm_window
  answer_prompt "other-xterm-served-$1"

  # The second xterm's prompt, ready.
  prompt_for_new_xterm "$1"

  # The person clicks the first xterm and types there at once, as one does: on its part left
  # of the application's window, which the desktop may have raised above it meanwhile (a
  # restarted application's window coming up after the xterm).
  xdotool mousemove --window "$other" 90 200 click 1
  wait_for 30 has_focus "$other" || fail "the first xterm did not become the active window ($1)"
  typed "echo first-line > ~/first-line-$1.txt"
  press Return
  wait_for 30 prompt_let_go || fail "the prompt still takes typing while another xterm is active ($1)"
  # Anything it was given would be checked by now: the prompt shows "Checking…" until then.
  look_when_idle "$dialog" || fail "the prompt could not be looked at ($1)"
  nothing_answered "a command line"
  shot "prompt-while-other-xterm-active-$1"
  typed "echo next-line > ~/next-line-$1.txt"
  press Return
  wait_for 30 has_line "$HOME/next-line-$1.txt" next-line ||
    fail "a line typed into the active xterm did not reach it while the prompt waited ($1)"

  # A program there asks for the password, as sudo does: it reads it, the prompt does not.
  typed "read -rs pw; echo read-\${#pw} > ~/read-$1.txt"
  press Return
  sleep 0.5   # zsh runs the line and read waits at the terminal
  typed "$password"
  press Return
  wait_for 30 has_line "$HOME/read-$1.txt" "read-${#password}" ||
    fail "the password typed into the active xterm did not reach its program ($1)"
  look_when_idle "$dialog" || fail "the prompt could not be looked at ($1)"
  nothing_answered "the password"

  # Back to the prompt, as a click on it does: it settles, then takes the password.
  activate "$dialog" || fail "the prompt did not become the active window again ($1)"
  wait_for 30 prompt_asks "$dialog" || fail "the prompt did not become ready once active again ($1)"
  shot "prompt-ready-again-$1"
  typed "$password"
  press Return
  released_to_asking "$1"
  xdotool windowclose "$asking" 2>/dev/null || true
  xdotool windowclose "$other" 2>/dev/null || true
}

echo "1. Onboarding: the zsh integration installed and XTerm approved; a global variable from the command line"
onboarding_then_global_from_terminal OTHER_WINDOW_TOKEN other-window-secret

echo "2. (dark) Keys typed into another xterm while a prompt waits, then the prompt answered"
other_window_keys dark

echo "3. The same in the light scheme"
quit_application
sed -i '/^\[General\]/a appearance.preference=light' "$HOME/.config/Hushwarden/Hushwarden.conf"
start_application
other_window_keys light
quit_application
echo PASSED
