#!/usr/bin/env bash
# The first hour without a mouse: onboarding through to "Finish Setup" with xterm approved,
# a global variable added with the editor, the password prompt answered, the variables page
# walked (the list, a variable's details, its value revealed, its deletion cancelled) and the
# variable in a new zsh of that xterm, then two added with `hush-warden add` from that xterm,
# with the window open and closed, after which the keyboard is the xterm's again and the window
# as it was. Nothing is clicked and no window is raised by hand: every key goes to the window
# the desktop has focused, so each window the application opens must take the keyboard itself,
# and each step must be reachable with Tab, Return, Space and the arrows.
# Screenshots of the focused steps go to SHOTS.
#
#   FirstHourByKeyboard.sh BUNDLE FAKE_LOGIND SHOTS
#
# Its setup, in namespaces of its own, and its helpers are FirstHourSession.sh's.
set -euo pipefail

# shellcheck source=FirstHourSession.sh
. "$(dirname "$0")/FirstHourSession.sh" "$@"

# Keys go to whichever window has the focus, as a keyboard does.
press() { xdotool key --delay 80 "$@"; }
typed() { xdotool type --delay 15 "$1"; }
focused_window() { xdotool getactivewindow 2>/dev/null || true; }
has_focus() { [ "$(focused_window)" = "$1" ]; }
# The window as drawn now; the same picture twice running means it has caught up with the
# keys so far (a caret's blink aside, which two looks a tenth of a second apart rarely span).
last_picture=
picture_settled() {
  local now
  now=$(import -window "$window" -depth 8 rgb:- 2>/dev/null | md5sum)
  [ "$now" = "$last_picture" ] && return 0
  last_picture=$now
  return 1
}
settle() { last_picture=; wait_for 10 picture_settled || true; }
# How much of the window is in the accent colour: a switch turned on adds to it.
accent_pixels() {
  import -window "$window" -depth 8 txt:- 2>/dev/null |
    sed -n 's/.*: *(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p' |
    awk '$3 > $1 + 60 && $3 > $2 + 60 { n++ } END { print n + 0 }'
}
# The window has drawn its content (a new window is one colour until then).
window_drawn() { [ "$(import -window "$window" -format %k info: 2>/dev/null || echo 0)" -gt 50 ]; }
# The prompt takes the keyboard when it asks: the password goes to the focused window only.
answer_prompt() {  # screenshot name
  wait_for 60 other_window >/dev/null || fail "no password prompt ($1)"
  local dialog
  dialog=$(other_window)
  prompt_height=$(($(height_of "$dialog") + 20))
  wait_for 10 prompt_asks || true
  wait_for 10 has_focus "$dialog" || fail "the password prompt did not take the keyboard ($1)"
  settle
  shot "$1"
  typed "$password"
  press Return
  wait_for 20 prompt_gone || fail "the password prompt stayed ($1)"
}

# A window's place in the desktop's stacking order, counted from the bottom; -1 when the
# window is not in it.
stacking_place() {
  local id listed place=0
  id=$(printf '0x%x' "$1")
  for listed in $(xprop -root _NET_CLIENT_LIST_STACKING | sed 's/.*# //; s/,/ /g'); do
    [ "$listed" = "$id" ] && { echo "$place"; return 0; }
    place=$((place + 1))
  done
  echo -1
}
# Whether the window stands below the xterm. A window missing from the stacking order cannot
# be judged: that fails, it never passes.
below_xterm() {  # window what
  local window_place xterm_place
  window_place=$(stacking_place "$1")
  xterm_place=$(stacking_place "$xterm_window")
  [ "$window_place" -ge 0 ] || fail "the window is not in the desktop's stacking order ($2)"
  [ "$xterm_place" -ge 0 ] || fail "the xterm is not in the desktop's stacking order ($2)"
  [ "$window_place" -lt "$xterm_place" ]
}

echo "1. The application starts with the keyboard in its onboarding"
start_application
wait_for 10 has_focus "$window" || fail "the window did not take the keyboard"
wait_for 30 window_drawn || fail "the window drew nothing"
settle
shot onboarding-welcome

echo "2. Return goes on; the focused install button installs the zsh integration; Return goes on"
press Return   # "Continue", the default button
settle
shot onboarding-install-focused
press Return   # "Install zsh Integration", which the step gave the keyboard
wait_for 60 grep -qs "hush-warden.plugin.zsh" "$HOME/.zshrc" || fail "the installer wrote no startup block"
wait_for 20 test -x "$HOME/.local/bin/hush-warden" || fail "no management command installed"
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
wait_for 10 review_open || fail "Space on XTerm's switch opened no review"
settle
press Escape   # as "Cancel"
wait_for 10 review_gone || fail "Escape did not close the review"
settle
! switched_on || fail "Escape approved the terminal"
press space
wait_for 10 review_open || fail "Space on XTerm's switch opened no review again"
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
wait_for 10 onboarding_gone || fail "Return did not press \"Finish Setup\""
settle
shot setup-finished
page_light=$(light_at_corner)

echo "4. Ctrl+N opens the editor on its name field; Return saves a global variable"
press ctrl+n
wait_for 10 sheet_open || fail "Ctrl+N opened no editor"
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
wait_for 10 sheet_open || fail "Ctrl+N opened no editor for a second variable"
settle
typed SECOND_TOKEN
press Tab Tab
typed second-secret-2
press Return
answer_prompt prompt-add-second
wait_for 30 sheet_closed || fail "the editor stayed open"
settle
# The keyboard's row in the list lies under the accent ring, far longer than the search
# field's or a button's: Tab goes on from the search field until the window shows it.
press ctrl+f
settle
search_focused=$(accent_pixels)
list_focused() { [ "$(accent_pixels)" -gt $((search_focused + 1200)) ]; }
tab_to_list() {
  press ctrl+f
  settle
  local presses
  for presses in 1 2 3 4 5 6 7 8 9 10; do
    press Tab
    settle
    list_focused && return 0
  done
  return 1
}
tab_to_list || fail "Tab never reached the variable list"
shot list-focused
red_before=$(red_pixels "$window")
panel_open() { [ "$(red_pixels "$window")" -gt $((red_before + 40)) ]; }   # its red Delete
press Down   # from the first variable to the second: selected, its details not yet open
settle
! panel_open || fail "the arrows opened the details"
shot list-second-selected
press Return
wait_for 10 panel_open || fail "Return on the list opened no details"
settle
shot detail-open
# From the list: the activation switch, Delete, Edit, then View Value….
press Tab Tab Tab Tab
settle
shot detail-view-value-focused
press Return
answer_prompt prompt-reveal
wait_for 20 sheet_open || fail "the revealed value did not show"
settle
shot revealed-value
press Escape
wait_for 10 sheet_closed || fail "Escape did not close the revealed value"
settle
# Back to the list, on to Delete: its question answers Return with Cancel.
tab_to_list || fail "Tab did not reach the list again"
wait_for 5 panel_open || fail "the details closed"
press Tab Tab
settle
shot detail-delete-focused
press Return
wait_for 10 other_window >/dev/null || fail "Return on Delete asked nothing"
question=$(other_window)
wait_for 10 has_focus "$question" || fail "the delete question did not take the keyboard"
settle
shot delete-question
press Return   # Cancel, the safe default
wait_for 10 prompt_gone || fail "Return did not answer the delete question"
! wait_for 3 other_window >/dev/null || fail "Cancel went on to delete (a password prompt came)"
settle
shot delete-cancelled

echo "6. A new xterm's zsh asks, gets the password from the keyboard, and holds the variable"
# The usual moment: the window still has the keyboard when the person opens a terminal. The
# prompt the new shell asks for is the terminal's business: once answered, the keyboard is
# the terminal's again, and the window took none of what was typed there.
wait_for 10 has_focus "$window" || fail "the window does not have the keyboard before the xterm opens"
settle
window_before=$last_picture
open_xterm
answer_prompt prompt-release-startup
below_xterm "$window" "the new shell's prompt" || fail "the prompt raised the window over the xterm"
wait_for 10 has_focus "$xterm_window" || fail "the keyboard did not go back to the xterm"
typed 'env > ~/global.env'
press Return
wait_for 30 test -s "$HOME/global.env" || fail "the shell wrote nothing"
has_focus "$xterm_window" || fail "the keyboard left the xterm while it was typed in"
! other_window >/dev/null || fail "the keys typed in the xterm opened a window of the application"
xdotool windowactivate --sync "$window" 2>/dev/null || true
wait_for 10 has_focus "$window" || fail "the window did not take the keyboard back"
settle
[ "$last_picture" = "$window_before" ] || fail "the keys typed in the xterm pressed a control of the window"
xdotool windowactivate --sync "$xterm_window" 2>/dev/null || true
wait_for 10 has_focus "$xterm_window" || fail "the xterm did not take the keyboard back"
has_line "$HOME/global.env" GLOBAL_API_TOKEN=global-secret-1 || fail "no global variable in the new shell"
shot xterm-released
typed 'hush-warden list > ~/list.txt 2>&1'
press Return
wait_for 20 grep -q SECOND_TOKEN "$HOME/list.txt" || fail "the variable whose deletion was cancelled is gone"

echo "7. hush-warden add from the xterm, the window open on Settings: once done, the keyboard is the xterm's"
# The window on another page, its section bar's keyboard on that page's tab: from the search
# field, Shift+Tab reaches the bar on the tab shown and Right moves on to Settings.
xdotool windowactivate --sync "$window" 2>/dev/null || true
wait_for 10 has_focus "$window" || fail "the window did not take the keyboard for the section bar"
press ctrl+f shift+Tab Right Right Right
settle
shot settings-by-the-bar
xdotool windowactivate --sync "$xterm_window" 2>/dev/null || true
wait_for 10 has_focus "$xterm_window" || fail "the xterm did not take the keyboard before hush-warden add"
typed 'hush-warden add TERMINAL_TOKEN --global > ~/add.out 2>&1; echo "status=$?" > ~/add.txt'
press Return
# The sheet comes forward over the window with its value field focused.
wait_for 30 has_focus "$window" || fail "hush-warden add brought no sheet forward"
wait_for 10 sheet_open || fail "hush-warden add opened no sheet"
settle
shot command-line-sheet
typed terminal-secret-3
press Return
answer_prompt prompt-command-line-add
wait_for 30 test -s "$HOME/add.txt" || fail "hush-warden add did not end"
has_line "$HOME/add.txt" status=0 || fail "hush-warden add failed: $(cat "$HOME/add.out")"
wait_for 10 has_focus "$xterm_window" || fail "the keyboard stayed with the window after hush-warden add"
below_xterm "$window" "after hush-warden add" || fail "the window stayed over the xterm after hush-warden add"
has_window '^Hushwarden$' || fail "the window that was open before hush-warden add closed"
# Typed at once, as a person goes on at the prompt: every key reaches the xterm (the whole
# line ran), so none of them pressed anything in the window.
typed 'echo typed-after-add > ~/after-add.txt'
press Return
wait_for 20 has_line "$HOME/after-add.txt" typed-after-add || fail "what was typed after hush-warden add missed the xterm"
has_focus "$xterm_window" || fail "the keyboard left the xterm after hush-warden add"
! other_window >/dev/null || fail "the keys typed after hush-warden add opened a window of the application"
shot xterm-after-command-line-add
# The window as the change left it: the variables page shown, its tab holding the bar's keyboard.
xdotool windowactivate --sync "$window" 2>/dev/null || true
wait_for 10 has_focus "$window" || fail "the window did not take the keyboard back after hush-warden add"
settle
shot window-after-command-line-add

echo "8. hush-warden add with the window closed: once done, the window is closed again"
press ctrl+w
window_closed() { ! has_window '^Hushwarden$'; }
wait_for 10 window_closed || fail "Ctrl+W did not close the window"
xdotool windowactivate --sync "$xterm_window" 2>/dev/null || true
wait_for 10 has_focus "$xterm_window" || fail "the xterm did not take the keyboard with the window closed"
typed 'hush-warden add CLOSED_TOKEN --global > ~/add-closed.out 2>&1; echo "status=$?" > ~/add-closed.txt'
press Return
wait_for 30 has_window '^Hushwarden$' || fail "hush-warden add opened no window"
window=$(main_window)
wait_for 30 has_focus "$window" || fail "the window hush-warden add opened did not take the keyboard"
wait_for 10 sheet_open || fail "the window hush-warden add opened shows no sheet"
settle
shot command-line-sheet-window-closed
typed closed-secret-4
press Return
answer_prompt prompt-command-line-add-window-closed
wait_for 30 test -s "$HOME/add-closed.txt" || fail "hush-warden add did not end with the window closed"
has_line "$HOME/add-closed.txt" status=0 || fail "hush-warden add failed: $(cat "$HOME/add-closed.out")"
wait_for 10 window_closed || fail "the window hush-warden add opened stayed open"
wait_for 10 has_focus "$xterm_window" || fail "the keyboard did not go back to the xterm after the window closed"
typed 'echo typed-after-closed-add > ~/after-closed-add.txt'
press Return
wait_for 20 has_line "$HOME/after-closed-add.txt" typed-after-closed-add ||
  fail "what was typed after hush-warden add with the window closed missed the xterm"
shot xterm-after-command-line-add-window-closed
kill "$app_pid"
wait "$app_pid" || true
echo PASSED
