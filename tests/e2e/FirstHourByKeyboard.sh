#!/usr/bin/env bash
# The first hour without a mouse, up to the variables page: onboarding through to "Finish
# Setup" with xterm approved, a global variable added with the editor, the password prompt
# answered, and the variables page walked (the list, a variable's details, its value revealed,
# its deletion cancelled). Nothing is clicked and no window is raised by hand: every key goes
# to the window the desktop has focused, so each window the application opens must take the
# keyboard itself, and each step must be reachable with Tab, Return, Space and the arrows.
# Screenshots of the focused steps go to SHOTS. The home it ends with (the store, the settings,
# the startup files) is left in STATE for FirstHourByKeyboardTerminal.sh, which goes on from
# there: the whole walk has no room left in one test's limit on a busy machine.
#
#   FirstHourByKeyboard.sh BUNDLE FAKE_LOGIND SHOTS STATE
#
# Its setup, in namespaces of its own, and its helpers are FirstHourSession.sh's and
# FirstHourKeys.sh's.
set -euo pipefail

state=$4/home.tar
rm -f "$state"

# shellcheck source=FirstHourSession.sh
. "$(dirname "$0")/FirstHourSession.sh" "$@"

echo "1. The application starts with the keyboard in its onboarding"
start_application
wait_for 30 has_focus "$window" || fail "the window did not take the keyboard"
wait_for 30 window_drawn || fail "the window drew nothing"
settle
shot onboarding-welcome

echo "2. Return goes on; the focused install button installs the zsh integration; Return goes on"
press Return   # "Continue", the default button
settle
shot onboarding-install-focused
press Return   # "Install zsh Integration", which the step gave the keyboard
wait_for 60 grep -qs "hush-warden.plugin.zsh" "$HOME/.zshrc" || fail "the installer wrote no startup block"
wait_for 60 test -x "$HOME/.local/bin/hush-warden" || fail "no management command installed"
settle
shot onboarding-installed
press Return   # "Next", which the keyboard moved to once the install was done
settle
shot onboarding-terminals

echo "3. XTerm's switch, by Right and Space, opens the review; Escape cancels it, Return approves"
accent_before=$(accent_pixels)
switched_on() { [ "$(accent_pixels)" -gt $((accent_before + 100)) ]; }
# A sheet over the onboarding darkens the window's corner once more.
dimmed=$(light_at_corner)
review_open() { local now; now=$(light_at_corner) && [ "$now" -lt $((dimmed * 85 / 100)) ]; }
review_gone() { ! review_open; }
press Right space
wait_for 30 review_open || fail "Space on XTerm's switch opened no review"
settle
press Escape   # as "Cancel"
wait_for 30 review_gone || fail "Escape did not close the review"
settle
! switched_on || fail "Escape approved the terminal"
press space
wait_for 30 review_open || fail "Space on XTerm's switch opened no review again"
settle
shot terminal-review
press Return   # "Approve Terminal", the review's default button
wait_for 30 switched_on || fail "XTerm's switch did not turn on"
settle
shot terminal-approved-list-focused
# Tab reads on from the list: "Review Terminal Apps…", "Back", "Finish Setup"; Shift+Tab back.
press Tab Tab Tab
settle
shot finish-setup-focused
press shift+Tab shift+Tab shift+Tab
settle
press Return   # "Finish Setup", still the default button with the list focused
onboarding_gone() { local now; now=$(light_at_corner) && [ "$now" -gt $((dimmed * 110 / 100)) ]; }
wait_for 30 onboarding_gone || fail "Return did not press \"Finish Setup\""
settle
shot setup-finished
page_light=$(light_at_corner)

echo "4. Ctrl+N opens the editor on its name field; Return saves a global variable"
press ctrl+n
wait_for 30 sheet_open || fail "Ctrl+N opened no editor"
settle
typed GLOBAL_API_TOKEN
press Tab Tab
typed global-secret-1
settle
shot editor-global
press Return
answer_prompt prompt-add-global
wait_for 30 sheet_closed || fail "the editor stayed open"

echo "5. The variables page by keyboard alone: the list, its details and their actions"
press ctrl+n
wait_for 30 sheet_open || fail "Ctrl+N opened no editor for a second variable"
settle
typed SECOND_TOKEN
press Tab Tab
typed second-secret-2
press Return
answer_prompt prompt-add-second
wait_for 30 sheet_closed || fail "the editor stayed open"
settle
press ctrl+f
settle
search_focused=$(accent_pixels)
tab_to_list || fail "Tab never reached the variable list"
shot list-focused
red_before=$(red_pixels "$window")
panel_open() { [ "$(red_pixels "$window")" -gt $((red_before + 40)) ]; }   # its red Delete
press Down   # from the first variable to the second: selected, its details not yet open
settle
! panel_open || fail "the arrows opened the details"
shot list-second-selected
press Return
wait_for 30 panel_open || fail "Return on the list opened no details"
settle
shot detail-open
# From the list: the activation switch, Delete, Edit, then View Value….
press Tab Tab Tab Tab
settle
shot detail-view-value-focused
press Return
answer_prompt prompt-reveal
wait_for 60 sheet_open || fail "the revealed value did not show"
settle
shot revealed-value
press Escape
wait_for 30 sheet_closed || fail "Escape did not close the revealed value"
settle
# Back to the list, on to Delete: its question answers Return with Cancel.
tab_to_list || fail "Tab did not reach the list again"
wait_for 15 panel_open || fail "the details closed"
press Tab Tab
settle
shot detail-delete-focused
press Return
wait_for 30 other_window >/dev/null || fail "Return on Delete asked nothing"
question=$(other_window)
wait_for 30 has_focus "$question" || fail "the delete question did not take the keyboard"
settle
shot delete-question
press Return   # Cancel, the safe default
wait_for 30 prompt_gone || fail "Return did not answer the delete question"
! wait_for 3 other_window >/dev/null || fail "Cancel went on to delete (a password prompt came)"
settle
shot delete-cancelled
quit_application
# The store's files keep their own modes inside; the archive is the account's alone.
umask 077
mkdir -p "$(dirname "$state")"
tar -C "$HOME" -cf "$state" .
echo PASSED
