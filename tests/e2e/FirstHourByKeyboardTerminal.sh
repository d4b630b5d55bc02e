#!/usr/bin/env bash
# The first hour without a mouse, from a new xterm on: the application started again over the
# home FirstHourByKeyboard.sh left in STATE (xterm approved, two variables, one of them with its
# deletion cancelled), the variable in a new zsh of that xterm, then two added with
# `hush-warden add` from that xterm, with the window open and closed, after which the keyboard
# is the xterm's again and the window as it was. Every key goes to the window the desktop has
# focused. Screenshots of the focused steps go to SHOTS.
#
#   FirstHourByKeyboardTerminal.sh BUNDLE FAKE_LOGIND SHOTS STATE
#
# Its setup, in namespaces of its own, and its helpers are FirstHourSession.sh's and
# FirstHourKeys.sh's.
set -euo pipefail

state=$4/home.tar
[ -s "$state" ] || { echo "FAILED: no home left by FirstHourByKeyboard.sh in $state"; exit 1; }

# shellcheck source=FirstHourSession.sh
. "$(dirname "$0")/FirstHourSession.sh" "$@"

echo "5. The application starts again over the home the walk through the window left"
tar -C "$HOME" -xf "$state"
start_application
wait_for 30 has_focus "$window" || fail "the window did not take the keyboard"
wait_for 30 window_drawn || fail "the window drew nothing"
settle
page_light=$(light_at_corner)
shot variables-page

echo "6. A new xterm's zsh asks, gets the password from the keyboard, and holds the variable"
# The usual moment: the window still has the keyboard when the person opens a terminal. The
# prompt the new shell asks for is the terminal's business: once answered, the keyboard is
# the terminal's again, and the window took none of what was typed there.
wait_for 30 has_focus "$window" || fail "the window does not have the keyboard before the xterm opens"
settle
window_before=$last_picture
open_xterm
answer_prompt prompt-release-startup
below_xterm "$window" "the new shell's prompt" || fail "the prompt raised the window over the xterm"
wait_for 30 has_focus "$xterm_window" || fail "the keyboard did not go back to the xterm"
typed 'env > ~/global.env'
press Return
wait_for 30 test -s "$HOME/global.env" || fail "the shell wrote nothing"
has_focus "$xterm_window" || fail "the keyboard left the xterm while it was typed in"
! other_window >/dev/null || fail "the keys typed in the xterm opened a window of the application"
activate "$window" || fail "the window did not take the keyboard back"
settle
[ "$last_picture" = "$window_before" ] || fail "the keys typed in the xterm pressed a control of the window"
activate "$xterm_window" || fail "the xterm did not take the keyboard back"
has_line "$HOME/global.env" GLOBAL_API_TOKEN=global-secret-1 || fail "no global variable in the new shell"
shot xterm-released
typed 'hush-warden list > ~/list.txt 2>&1'
press Return
wait_for 60 grep -q SECOND_TOKEN "$HOME/list.txt" || fail "the variable whose deletion was cancelled is gone"

echo "7. hush-warden add from the xterm, the window open on Settings: once done, the keyboard is the xterm's"
# The window on another page, its section bar's keyboard on that page's tab: from the search
# field, Shift+Tab reaches the bar on the tab shown and Right moves on to Settings.
activate "$window" || fail "the window did not take the keyboard for the section bar"
press ctrl+f shift+Tab Right Right Right
settle
shot settings-by-the-bar
activate "$xterm_window" || fail "the xterm did not take the keyboard before hush-warden add"
typed 'hush-warden add TERMINAL_TOKEN --global > ~/add.out 2>&1; echo "status=$?" > ~/add.txt'
press Return
# The sheet comes forward over the window with its value field focused.
wait_for 30 has_focus "$window" || fail "hush-warden add brought no sheet forward"
wait_for 30 sheet_open || fail "hush-warden add opened no sheet"
settle
shot command-line-sheet
typed terminal-secret-3
press Return
answer_prompt prompt-command-line-add
wait_for 30 test -s "$HOME/add.txt" || fail "hush-warden add did not end"
has_line "$HOME/add.txt" status=0 || fail "hush-warden add failed: $(cat "$HOME/add.out")"
wait_for 30 has_focus "$xterm_window" || fail "the keyboard stayed with the window after hush-warden add"
below_xterm "$window" "after hush-warden add" || fail "the window stayed over the xterm after hush-warden add"
has_window '^Hushwarden$' || fail "the window that was open before hush-warden add closed"
# Typed at once, as a person goes on at the prompt: every key reaches the xterm (the whole
# line ran), so none of them pressed anything in the window.
typed 'echo typed-after-add > ~/after-add.txt'
press Return
wait_for 60 has_line "$HOME/after-add.txt" typed-after-add || fail "what was typed after hush-warden add missed the xterm"
has_focus "$xterm_window" || fail "the keyboard left the xterm after hush-warden add"
! other_window >/dev/null || fail "the keys typed after hush-warden add opened a window of the application"
shot xterm-after-command-line-add
# The window as the change left it: the variables page shown, its tab holding the bar's keyboard.
activate "$window" || fail "the window did not take the keyboard back after hush-warden add"
settle
shot window-after-command-line-add

echo "8. hush-warden add with the window closed: once done, the window is closed again"
press ctrl+w
window_closed() { ! has_window '^Hushwarden$'; }
wait_for 30 window_closed || fail "Ctrl+W did not close the window"
activate "$xterm_window" || fail "the xterm did not take the keyboard with the window closed"
typed 'hush-warden add CLOSED_TOKEN --global > ~/add-closed.out 2>&1; echo "status=$?" > ~/add-closed.txt'
press Return
wait_for 30 has_window '^Hushwarden$' || fail "hush-warden add opened no window"
window=$(main_window)
wait_for 30 has_focus "$window" || fail "the window hush-warden add opened did not take the keyboard"
wait_for 30 sheet_open || fail "the window hush-warden add opened shows no sheet"
settle
shot command-line-sheet-window-closed
typed closed-secret-4
press Return
answer_prompt prompt-command-line-add-window-closed
wait_for 30 test -s "$HOME/add-closed.txt" || fail "hush-warden add did not end with the window closed"
has_line "$HOME/add-closed.txt" status=0 || fail "hush-warden add failed: $(cat "$HOME/add-closed.out")"
wait_for 30 window_closed || fail "the window hush-warden add opened stayed open"
wait_for 30 has_focus "$xterm_window" || fail "the keyboard did not go back to the xterm after the window closed"
typed 'echo typed-after-closed-add > ~/after-closed-add.txt'
press Return
wait_for 60 has_line "$HOME/after-closed-add.txt" typed-after-closed-add ||
  fail "what was typed after hush-warden add with the window closed missed the xterm"
shot xterm-after-command-line-add-window-closed
quit_application
echo PASSED
