#!/usr/bin/env bash
# A window that comes up by itself while a new shell's password prompt is up never gets a key of
# the password. With a global variable active under "Confirm each release" and pam_faillock
# counting, a second xterm's zsh asks for the password and its prompt is ready. Then, while the
# password is typed at a person's pace (180 ms a key):
#   - halfway through it another program starts an xterm, which openbox activates as it maps it;
#   - before the first key another program starts one;
#   - a program activates another xterm every 0.3 s throughout.
# Each time no key reaches the other xterm (its screen's log and its zsh's history hold none),
# PAM counts nothing and nothing is released; the prompt keeps the keyboard, comes back to the
# front and says what happened; the password typed whole then releases the variable. Dark first,
# then light; screenshots of the prompt after the window came up go to SHOTS.
#
#   PromptWindowComesUp.sh BUNDLE FAKE_LOGIND SHOTS
#
# Its setup, in namespaces of its own, and its helpers are FirstHourSession.sh's and
# FirstHourKeys.sh's.
set -euo pipefail

# shellcheck disable=SC2034 # read by FirstHourSession.sh
pam_failures_counted=1
# shellcheck source=FirstHourSession.sh
. "$(dirname "$0")/FirstHourSession.sh" "$@"

prompt_up() { other_window >/dev/null; }
# Typed as a person types: 180 ms a key.
at_pace() { need "${1:-}" "a text"; xdotool type --delay 180 "$1"; }

# Another program's xterm, whose zsh keeps a history of every line it runs (and reads no startup
# file, so it asks Hushwarden for nothing). Sets other and other_log.
other=
start_other_xterm() {  # name
  need "${1:-}" "a name"
  other_log="$HOME/other-$1.log"
  other_history="$HOME/other-$1.history"
  : >"$other_log"
  local before
  before=$(search_shown --class xterm | tr '\n' ' ')
  HISTFILE=$other_history SAVEHIST=100 HISTSIZE=100 \
    setsid -f xterm -geometry 60x10+450+420 -l -lf "$other_log" -e zsh -f -o incappendhistory \
    >>"$work/xterm.log" 2>&1
  new_other() {
    local w
    for w in $(search_shown --class xterm); do
      case " $before " in *" $w "*) ;; *) other=$w; return 0 ;; esac
    done
    return 1
  }
  wait_for 30 new_other || fail "the other program's xterm did not open ($1)"
}
# Nothing typed reached the other xterm: its screen shows no two keys of the password in a row
# (zsh's prompt and the terminal's escapes hold none), and its zsh ran no line.
nothing_reached_other() {  # what
  need "${1:-}" "what was typed"
  local i pair
  for ((i = 0; i < ${#password} - 1; i++)); do
    pair=${password:i:2}
    ! grep -qF -- "$pair" "$other_log" || fail "keys of the password reached the other xterm ($1): '$pair' on its screen"
  done
  [ ! -s "$other_history" ] || fail "the other xterm's zsh ran a line ($1): $(cat "$other_history")"
}
# The prompt is up, its release still waits for it, and PAM counted nothing.
nothing_answered() {  # what
  need "${1:-}" "what was typed"
  window_shown "$dialog" || fail "the prompt closed ($1)"
  release_under_way || fail "the release went through ($1)"
  [ "$(refusals)" = "$refused_before" ] || fail "PAM counted a failed login ($1)"
}
# Back at the front with the keyboard and ready, the prompt takes the password typed whole, and
# the variable reaches the asking xterm's shell.
password_releases() {  # what
  need "${1:-}" "what happened"
  wait_for 30 has_focus "$dialog" || fail "the prompt did not come back to the front ($1)"
  wait_for 30 prompt_asks "$dialog" || fail "the prompt did not become ready again ($1)"
  at_pace "$password"
  press Return
  wait_for 60 dialog_gone || fail "the prompt did not take the password typed whole ($1)"
  wait_for 60 release_ended || fail "the release did not end ($1)"
  [ "$(refusals)" = "$refused_before" ] || fail "PAM counted a failed login ($1)"
  xterm_window=$asking
  in_xterm "env > ~/asking-$1.env"
  wait_for 30 has_line "$HOME/asking-$1.env" COMES_UP_TOKEN=comes-up-secret ||
    fail "the variable was not released to the shell whose prompt was answered ($1)"
  nothing_reached_other "$1, after the release"
  xdotool windowclose "$asking" 2>/dev/null || true
  xdotool windowclose "$other" 2>/dev/null || true
}
# The second xterm's prompt, ready and holding the keyboard. Sets asking and dialog.
asking=
prompt_for_new_xterm() {  # what
  need "${1:-}" "what is tried"
  open_xterm -l -lf "$HOME/screen-asking-$1.log"
  asking=$xterm_window
  wait_for 60 prompt_up || fail "no password prompt for the new xterm ($1)"
  dialog=$(other_window)
  wait_for 30 prompt_asks "$dialog" || fail "the prompt never became ready ($1)"
  wait_for 30 has_focus "$dialog" || fail "the prompt did not take the keyboard ($1)"
  refused_before=$(refusals)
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
  ( while :; do xdotool windowactivate "$other" 2>/dev/null || true; sleep 0.3; done ) &
  local flipper=$!
  at_pace "$password"
  press Return
  kill "$flipper" 2>/dev/null || true
  wait "$flipper" 2>/dev/null || true
  look_when_idle "$dialog" || fail "the prompt could not be looked at ($what)"
  shot "prompt-after-activations"
  nothing_answered "$what"
  nothing_reached_other "$what"
  password_releases "$what"
}

echo "1. Onboarding: the zsh integration installed and XTerm approved; a global variable from the command line"
onboarding_then_global_from_terminal COMES_UP_TOKEN comes-up-secret

echo "2. (dark) Another program's xterm comes up halfway through the password"
halfway dark

echo "3. (dark) It comes up before the first key"
before_first_key

echo "4. (dark) A program activates another xterm every 0.3 s while the password is typed"
activated_again_and_again

echo "5. The light scheme: halfway through the password"
quit_application
sed -i '/^\[General\]/a appearance.preference=light' "$HOME/.config/Hushwarden/Hushwarden.conf"
start_application
halfway light
quit_application
echo PASSED
