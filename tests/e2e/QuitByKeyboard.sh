#!/usr/bin/env bash
# Ctrl+Q ends Hushwarden from every state of its window, as the tray's Quit does: the first
# start's onboarding, the alert of its zsh step refusing a ~/.zshenv that sends zsh elsewhere
# than the ZDOTDIR Hushwarden was started with, right after that alert is answered, and the variable editor's sheet. Each time the
# process ends, its instance lock is free, and a new start opens its window at once, never
# meeting the running copy's alert. Screenshots of each state go to SHOTS.
#
#   QuitByKeyboard.sh BUNDLE FAKE_LOGIND SHOTS
#
# Its setup, in namespaces of its own, and its helpers are FirstHourSession.sh's and
# FirstHourKeys.sh's.
set -euo pipefail

# shellcheck source=FirstHourSession.sh
. "$(dirname "$0")/FirstHourSession.sh" "$@"

# Ctrl+Q into WINDOW, as keys go to the window the person sees active: the process ends, and a
# new start is the only copy running at once.
quit_by_ctrl_q() {  # window state
  need "${2:-}" "a window and a state"
  activate "$1" || fail "the window did not take the keyboard for Ctrl+Q ($2)"
  xdotool key ctrl+q
  wait_for 30 ended "$app_pid" || { shot "not-ended-$2"; fail "Ctrl+Q did not end Hushwarden ($2)"; }
  wait "$app_pid" 2>/dev/null || true
  [ -z "$(search_shown --name '^Hushwarden$')" ] || fail "a window of Hushwarden stayed after Ctrl+Q ($2)"
  start_application
  ! log_has app "already running" || fail "the new start met a running copy after Ctrl+Q ($2)"
  wait_for 30 window_drawn || fail "the new start's window drew nothing ($2)"
}

echo "1. The first start's onboarding"
# Started from a terminal whose shell had ZDOTDIR: every start below inherits it.
mkdir -p "$HOME/.zsh-started"
export ZDOTDIR="$HOME/.zsh-started"
# shellcheck disable=SC2034 # read by FirstHourSession.sh
zshrc_file=$ZDOTDIR/.zshrc
start_application
wait_for 30 window_drawn || fail "the window drew nothing"
settle
shot onboarding
quit_by_ctrl_q "$window" onboarding

echo "2. The zsh step's alert on a ~/.zshenv that sends zsh elsewhere, then right after it"
mkdir -p "$HOME/.zsh-elsewhere"
printf 'export ZDOTDIR="$HOME/.zsh-elsewhere"\n' >"$HOME/.zshenv"
click_and_see 735 463 || fail "Continue did nothing"
click 216 353   # Install zsh Integration
wait_for 60 other_window >/dev/null || fail "the zsh step did not refuse the ~/.zshenv with an alert"
alert=$(other_window)
look_when_idle "$alert" || fail "the alert could not be looked at"
shot zdotdir-alert
quit_by_ctrl_q "$alert" zdotdir-alert
click_and_see 735 463 || fail "Continue did nothing after the new start"
click 216 353
wait_for 60 other_window >/dev/null || fail "the zsh step did not refuse the ~/.zshenv again"
alert=$(other_window)
activate "$alert" || fail "the alert did not take the keyboard"
press Return
wait_for 30 prompt_gone || fail "Return did not close the alert"
settle
shot after-zdotdir-alert
quit_by_ctrl_q "$window" after-zdotdir-alert

echo "3. The variable editor's sheet"
rm -f "$HOME/.zshenv"
onboarding_installs_zsh_integration
onboarding_approves_xterm
press_until 820 95 sheet_open || fail "the editor did not open"   # + Add Variable
settle
xdotool type --delay 15 HALF_TYPED
settle
shot editor-sheet
quit_by_ctrl_q "$window" editor-sheet
quit_application
echo PASSED
