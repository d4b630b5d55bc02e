#!/usr/bin/env bash
# A click on a panel's dock is the person's move only to a window that stood on the screen before
# it. With a dock along the bottom of the screen (a window the window manager takes for a task
# bar), a global variable active under "Confirm each release" and pam_faillock counting:
#   - a second xterm's prompt is ready; the person clicks the dock and types the password at a
#     person's pace; 0.7 s in another program opens an xterm, which openbox activates: no key of
#     the password reaches that xterm's screen or its zsh's history, PAM counts nothing, and the
#     password typed again (once the prompt is clicked) releases the variable;
#   - the same with an xterm the dock's click started, as a launcher does, whose zsh asks for the
#     password, and a program's xterm 0.7 s into that prompt's password;
#   - with a first xterm served and standing on the screen, the person clicks the dock and its
#     button activates that xterm, as a task bar's does: the xterm takes the line typed there
#     and PAM counts nothing; back at the prompt, the password releases.
# Dark first, then light; screenshots go to SHOTS.
#
#   PromptDockClick.sh BUNDLE FAKE_LOGIND SHOTS DOCK_WINDOW
#
# Its setup, in namespaces of its own, and its helpers are FirstHourSession.sh's,
# FirstHourKeys.sh's and PromptKeys.sh's; DOCK_WINDOW is the program whose window is the dock.
set -euo pipefail

dock_program=$4
# shellcheck disable=SC2034 # read by FirstHourSession.sh
pam_failures_counted=1
# shellcheck source=FirstHourSession.sh
. "$(dirname "$0")/FirstHourSession.sh" "$@"
# shellcheck source=PromptKeys.sh
. "$(dirname "$0")/PromptKeys.sh"
# shellcheck disable=SC2034 # read by PromptKeys.sh
released_line=DOCK_TOKEN=dock-secret

"$dock_program" >"$work/dock.log" 2>&1 &
docked() { log_has dock docked; }
wait_for 30 docked || fail "the dock did not come up"
dock=$(awk '/^docked/ { print $2 }' "$work/dock.log")
# A click on the dock, where no button of the tray's lies.
click_dock() { xdotool mousemove --window "$dock" 200 12 click 1; }

# The prompt is up and ready; a click on the dock, the password at a person's pace, and 0.7 s in
# another program's xterm.
dock_then_window() {  # what
  need "${1:-}" "what is tried"
  click_dock
  at_pace "${password:0:4}"
  start_other_xterm "$1"
  at_pace "${password:4}"
  press Return
  look_when_idle "$dialog" || fail "the prompt could not be looked at ($1)"
  nothing_answered "$1"
  nothing_reached_other "$1"
  password_releases "$1"
}

dock_click_before_window() {  # scheme
  need "${1:-}" "a scheme"
  local what="dock-click-$1"
  prompt_for_new_xterm "$what"
  dock_then_window "$what"
}

# The dock's launcher starts an xterm: its own prompt comes up, and the password is typed there.
launcher_terminal() {
  local what=launcher
  click_dock
  prompt_for_new_xterm "$what"
  shot "prompt-for-launched-xterm"
  at_pace "${password:0:4}"
  start_other_xterm "$what"
  at_pace "${password:4}"
  press Return
  look_when_idle "$dialog" || fail "the prompt could not be looked at ($what)"
  nothing_answered "$what"
  nothing_reached_other "$what"
  password_releases "$what"
}

# The dock's button brings a served xterm that stands on the screen: it takes the line typed there.
task_bar_button() {
  local what=task-bar-button served
  open_xterm -geometry 100x18+0+480
  served=$xterm_window
  answer_prompt "served-xterm"
  prompt_for_new_xterm "$what"
  click_dock
  xdotool windowactivate "$served"
  wait_for 30 has_focus "$served" || fail "the task bar's button did not bring the served xterm ($what)"
  typed "echo by-task-bar > ~/by-task-bar.txt"
  press Return
  wait_for 30 has_line "$HOME/by-task-bar.txt" by-task-bar ||
    fail "the line typed into the xterm the task bar brought did not reach it ($what)"
  nothing_answered "$what"
  shot "prompt-while-task-bar-xterm-active"
  activate "$dialog" || fail "the prompt did not become the active window again ($what)"
  password_releases "$what"
  xdotool windowclose "$served" 2>/dev/null || true
}

echo "1. Onboarding: the zsh integration installed and XTerm approved; a global variable from the command line"
onboarding_then_global_from_terminal DOCK_TOKEN dock-secret

echo "2. (dark) A click on the dock, then a program's xterm 0.7 s into the password"
dock_click_before_window dark

echo "3. (dark) An xterm the dock's click started asks; a program's xterm 0.7 s into its password"
launcher_terminal

echo "4. (dark) The dock's button brings a served xterm, which takes a line"
task_bar_button

echo "5. The light scheme: a click on the dock, then a program's xterm"
quit_application
sed -i '/^\[General\]/a appearance.preference=light' "$HOME/.config/Hushwarden/Hushwarden.conf"
start_application
dock_click_before_window light
quit_application
echo PASSED
