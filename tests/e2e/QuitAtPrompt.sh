#!/usr/bin/env bash
# Ctrl+Q at a password prompt ends Hushwarden at once, as a decline: at a new shell's ready
# release prompt, and at the prompt of an add asked from the command line. Each time the process
# ends within the 2 s a person waits for a quit, none of its windows stays, the
# keyboard is free (a line typed into the xterm runs there at once), PAM counts nothing, and the
# shell or the command is told no. Then a new terminal's zsh starts Hushwarden through the session
# bus and is served (no word of reinstalling), and a change after the add's quit goes through
# with nothing more to unlock. Screenshots go to SHOTS.
#
#   QuitAtPrompt.sh BUNDLE FAKE_LOGIND SHOTS
#
# Its setup, in namespaces of its own, and its helpers are FirstHourSession.sh's and
# FirstHourKeys.sh's.
set -euo pipefail

# shellcheck disable=SC2034 # read by FirstHourSession.sh
pam_failures_counted=1
# shellcheck source=FirstHourSession.sh
. "$(dirname "$0")/FirstHourSession.sh" "$@"

running() { pgrep -f "$app" >/dev/null; }
stopped() { ! running; }
# The end is waited for far longer, so that one that comes late is told from one that never
# comes; it must have come within the 2 s a person gives a quit, on a machine up to three times
# slower than a person's (this bundle is the sanitized one, whose leak scan at the end counts
# too). The application's end waits for nothing of the prompt's (it declines it at once and lets
# the keyboard go): measured at 0.3 to 1.3 s on a quiet machine and 1.6 s beside a load of 27, so
# only a quit that waits on something (the prompt's limit, a bound) comes past this.
ended_limit=30
quit_within_ms=$((2000 * 3))
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Ctrl+Q at the ready prompt DIALOG (what is said in failures: WHAT); then the process ends, no
# window of it stays, and the keyboard is free for the xterm.
quit_at_prompt() {  # what
  need "${1:-}" "what is quit"
  wait_for 30 prompt_asks "$dialog" || fail "the prompt never became ready ($1)"
  wait_for 30 has_focus "$dialog" || activate "$dialog" || fail "the prompt did not take the keyboard ($1)"
  shot "prompt-before-ctrl-q-$1"
  refused_before=$(refusals)
  local pressed took
  pressed=$(now_ms)
  press ctrl+q
  wait_for "$ended_limit" stopped || { shot "not-ended-$1"; fail "Ctrl+Q at the prompt did not end Hushwarden ($1)"; }
  took=$(($(now_ms) - pressed))
  echo "   Hushwarden ended ${took} ms after Ctrl+Q ($1)"
  [ "$took" -le "$quit_within_ms" ] ||
    fail "Hushwarden ended ${took} ms after Ctrl+Q, later than ${quit_within_ms} ms ($1)"
  wait "$app_pid" 2>/dev/null || true
  [ -z "$(search_shown --name '^Hushwarden$')" ] || fail "a window of Hushwarden stayed after Ctrl+Q ($1)"
  [ "$(refusals)" = "$refused_before" ] || fail "PAM counted a failed login ($1)"
  # The keyboard is the desktop's again: a line typed into the xterm runs there.
  activate "$xterm_window" || fail "the xterm did not become the active window ($1)"
  typed "echo typed-after-quit > ~/after-quit-$1.txt"
  press Return
  wait_for 30 has_line "$HOME/after-quit-$1.txt" typed-after-quit || fail "a line typed after Ctrl+Q did not reach the xterm ($1)"
  shot "after-ctrl-q-$1"
}

echo "1. Onboarding: the zsh integration installed and XTerm approved; a global variable from the command line"
onboarding_then_global_from_terminal QUIT_TOKEN quit-secret

echo "2. Ctrl+Q at a new shell's ready release prompt"
open_xterm -l -lf "$HOME/screen-release.log"
wait_for 60 other_window >/dev/null || fail "no password prompt for the new xterm"
dialog=$(other_window)
quit_at_prompt release
grep -q "denied" "$HOME/screen-release.log" || fail "the shell was not told no: $(cat "$HOME/screen-release.log")"
xdotool windowclose "$xterm_window" 2>/dev/null || true

echo "3. A new terminal's zsh starts Hushwarden through the session bus and is served"
open_xterm -l -lf "$HOME/screen-bus.log"
served=$xterm_window
# What the terminal said from this line of its screen's log on is the served shell's.
served_from=1
if ! wait_for 60 other_window >/dev/null; then
  # A sanitized application on a busy machine can come up later than the helper waits for it:
  # the application it started serves the next shell, whose words alone are judged below.
  grep -q "local agent is unavailable" "$HOME/screen-bus.log" || fail "no prompt for the new terminal: $(cat "$HOME/screen-bus.log")"
  wait_for 60 running || fail "the session bus started no application"
  served_from=$(($(wc -l <"$HOME/screen-bus.log") + 1))
  in_xterm 'exec zsh'
  wait_for 60 other_window >/dev/null || fail "no password prompt for the next shell: $(cat "$HOME/screen-bus.log")"
fi
! tail -n +"$served_from" "$HOME/screen-bus.log" | grep -qi "reinstall" ||
  fail "the new terminal was told to reinstall: $(cat "$HOME/screen-bus.log")"
! grep -q "already running" "$work/app.log" || fail "a start met the copy that was quit"
answer_prompt prompt-after-quit
in_xterm "env > ~/bus.env"
wait_for 30 has_line "$HOME/bus.env" QUIT_TOKEN=quit-secret || fail "the variable did not reach the new terminal's shell"
app_pid=$(pgrep -f "$app" | head -1)
need "$app_pid" "the application the session bus started"

echo "4. Ctrl+Q at the prompt of an add asked from the command line"
xterm_window=$served
activate "$xterm_window" || fail "the xterm did not take the keyboard"
typed "hush-warden add QUIT_LATER --global > ~/add-quit.out 2>&1; echo \"status=\$?\" > ~/add-quit.txt"
press Return
# The application the session bus started shows its window only now, with the add's sheet.
wait_for 30 has_window '^Hushwarden$' || fail "hush-warden add brought no window"
window=$(main_window)
wait_for 30 has_focus "$window" || fail "hush-warden add brought no sheet forward"
wait_for 30 sheet_open || fail "hush-warden add opened no sheet"
settle
typed "later-secret"
press Return
wait_for 60 other_window >/dev/null || fail "no password prompt for the add"
dialog=$(other_window)
quit_at_prompt add
wait_for 30 test -s "$HOME/add-quit.txt" || fail "hush-warden add did not end"
! has_line "$HOME/add-quit.txt" status=0 || fail "the add went through after Ctrl+Q"

echo "5. A start after it asks for nothing more: the next change goes through"
start_application
# The new window takes the keyboard as it comes up: the line is typed once it has.
wait_for 30 window_drawn || fail "the new start's window drew nothing"
settle
activate "$xterm_window" || fail "the xterm did not take the keyboard"
add_global_from_terminal AFTER_QUIT after-secret
! grep -q "Unlock Activity" "$HOME/add.out" || fail "the change asked for Activity to be unlocked first"
quit_application
echo PASSED
