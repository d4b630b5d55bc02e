#!/usr/bin/env bash
# A new user's first hour with the sealed application, as a person meets it: a virtual
# desktop (Xvfb, openbox, a tray, a notification server), a private session bus, xterm with a
# real zsh whose startup files are the ones the installer wrote, and xdotool clicking and
# typing where a person would. Each step leaves a screenshot in SHOTS.
#
#   FirstHour.sh BUNDLE FAKE_LOGIND SHOTS
#
# Its setup, in namespaces of its own, and its helpers are FirstHourSession.sh's.
set -euo pipefail

# shellcheck source=FirstHourSession.sh
. "$(dirname "$0")/FirstHourSession.sh" "$@"

echo "1. The application starts and shows its window"
start_application
wait_for 30 window_drawn || fail "the window drew nothing"
settle
shot started

echo "2. Onboarding installs the zsh integration"
onboarding_installs_zsh_integration

echo "3. Onboarding approves XTerm"
onboarding_approves_xterm

echo "4. The editor adds a global variable"
press_until 820 95 sheet_open || fail "the editor did not open"   # + Add Variable
settle
xdotool type --delay 15 GLOBAL_API_TOKEN
xdotool key Tab Tab
xdotool type --delay 15 global-secret-1
sleep 0.3
shot editor-global
# The editor is taller than the window and scrolls inside it: Return presses its Save.
key_until Return other_window || fail "the editor did not save"
enter_password prompt-add-global

echo "5. The editor adds a folder-limited variable and sets the folder up"
mkdir -p "$HOME/project-alpha"
wait_for 30 sheet_closed || fail "the editor stayed open"
editor_adds_folder_variable PROJECT_DB_URL postgres://alpha project-alpha

echo "6. A new xterm's zsh: the global one, the folder one inside the folder only"
open_xterm
enter_password prompt-release-startup
in_xterm 'env > ~/global.env; cd ~/project-alpha'
wait_for 30 test -s "$HOME/global.env" || fail "the shell wrote nothing"
enter_password prompt-release-folder
in_xterm 'env > ~/inside.env; cd ~; env > ~/outside.env'
wait_for 30 test -s "$HOME/outside.env" || fail "the shell did not change folder"
has_line "$HOME/global.env" GLOBAL_API_TOKEN=global-secret-1 || fail "no global variable at start"
lacks "$HOME/global.env" PROJECT_DB_URL || fail "the folder variable outside its folder"
has_line "$HOME/inside.env" PROJECT_DB_URL=postgres://alpha || fail "no folder variable inside the folder"
lacks "$HOME/outside.env" PROJECT_DB_URL || fail "the folder variable stayed after leaving"
has_line "$HOME/outside.env" GLOBAL_API_TOKEN=global-secret-1 || fail "the global variable went away"
shot xterm-released

echo "7. A nested shell and a shell in an unapproved terminal get nothing"
# Inside the folder, with what the outer shell holds taken away: only its own ask counts.
in_xterm 'cd ~/project-alpha; env -u GLOBAL_API_TOKEN -u PROJECT_DB_URL zsh -i -c "env > ~/nested.env" 2> ~/nested.err; cd ~'
enter_password prompt-release-folder-again
wait_for 30 test -s "$HOME/nested.env" || fail "the nested shell did not run"
lacks "$HOME/nested.env" GLOBAL_API_TOKEN || fail "the nested shell got the global variable"
lacks "$HOME/nested.env" PROJECT_DB_URL || fail "the nested shell got the folder variable"
grep -q "nested shells are never authorized" "$HOME/nested.err" || fail "nested shell: $(cat "$HOME/nested.err")"
# zsh under script(1): a terminal of its own that nobody approved, started as the xterm is.
(cd "$HOME/project-alpha" && setsid -f script -qec "zsh -i -c 'env > $HOME/unapproved.env'" "$work/unapproved.log" \
  </dev/null >/dev/null 2>&1)
wait_for 60 test -s "$HOME/unapproved.env" || fail "the unapproved shell did not run"
wait_for 30 grep -q "Shell access was denied" "$work/unapproved.log" || fail "unapproved: $(cat "$work/unapproved.log")"
lacks "$HOME/unapproved.env" GLOBAL_API_TOKEN || fail "the unapproved terminal got the global variable"
lacks "$HOME/unapproved.env" PROJECT_DB_URL || fail "the unapproved terminal got the folder variable"
echo "   nested: $(tr -d '\r' <"$HOME/nested.err")"
echo "   unapproved: $(grep -a "denied" "$work/unapproved.log" | tr -d '\r')"
shot refused

echo "8. hush-warden list shows both"
in_xterm 'hush-warden list > ~/list.txt 2>&1'
wait_for 30 grep -q PROJECT_DB_URL "$HOME/list.txt" || fail "list: $(cat "$HOME/list.txt" 2>&1)"
grep -q "GLOBAL_API_TOKEN.*Global" "$HOME/list.txt" || fail "list: $(cat "$HOME/list.txt")"
grep -q "PROJECT_DB_URL.*$HOME/project-alpha" "$HOME/list.txt" || fail "list: $(cat "$HOME/list.txt")"
cat "$HOME/list.txt"

echo "9. hush-warden update asks in the window and changes the value"
reference=$(awk '$2 == "GLOBAL_API_TOKEN" { print $1 }' "$HOME/list.txt")
in_xterm "hush-warden update $reference > ~/update.out 2>&1; echo status=\$? > ~/update.txt"
# The window comes forward with the request.
wait_for 60 has_focus "$window" || fail "the window did not come forward for the update"
wait_for 30 sheet_open || fail "the update opened no sheet"
settle
shot update-sheet
# The sheet opens on its value field; Return presses Continue.
xdotool type --delay 15 rotated-secret-2
xdotool key Return
enter_password prompt-update
wait_for 30 has_line "$HOME/update.txt" status=0 || fail "update: $(cat "$HOME/update.out" "$HOME/update.txt" 2>&1)"
has_line "$HOME/update.out" "The protected change was completed." || fail "update said: $(cat "$HOME/update.out")"
in_xterm 'exec zsh'
enter_password prompt-release-rotated
in_xterm 'env > ~/rotated.env'
wait_for 30 test -s "$HOME/rotated.env" || fail "the new shell wrote nothing"
has_line "$HOME/rotated.env" GLOBAL_API_TOKEN=rotated-secret-2 || fail "the value did not change"
shot updated

echo "10. A dotenv file imported from a folder becomes variables and is gone"
mkdir -p "$HOME/project-beta"
printf 'IMPORTED_KEY=beta-value\nSECOND_KEY=two\n' >"$HOME/project-beta/.env"
chmod 0600 "$HOME/project-beta/.env"
activate "$window" || fail "the window did not take the keyboard for the import"
picker_open() { has_window '^Choose an environment folder$'; }
press_until 695 95 picker_open || fail "no folder picker"   # Import .env
sleep 0.5
shot import-picker
activate "$(window_named '^Choose an environment folder$')" || fail "the folder picker did not take the keyboard"
xdotool type --delay 10 "$HOME/project-beta"
xdotool key Return
wait_for 30 sheet_open || fail "no import review"
sleep 0.5
shot import-review
confirmation() { has_window '^Confirm Import$'; }
# Taller than the window, the review scrolls inside it and opens on its import button.
key_until Return confirmation || fail "no confirmation"   # Import and Delete Files…
shot import-confirm
activate "$(window_named '^Confirm Import$')" || fail "the import's confirmation did not take the keyboard"
# Return there is Cancel: the person moves to "Import and Delete Files" and presses it.
xdotool key Tab space
enter_password prompt-import
wait_for 30 test ! -e "$HOME/project-beta/.env" || fail "the dotenv file is still there"
has_line "$HOME/project-beta/.env.warden" IMPORTED_KEY || fail "no .env.warden for the import"
wait_for 30 other_window >/dev/null || fail "no import result"
sleep 0.5
shot import-complete
activate "$(other_window)" || fail "the import's result did not take the keyboard"
xdotool key Return
in_xterm 'hush-warden list > ~/list-after-import.txt 2>&1'
wait_for 30 grep -q SECOND_KEY "$HOME/list-after-import.txt" || fail "list: $(cat "$HOME/list-after-import.txt" 2>&1)"

echo "11. The activity page, unlocked with the password prompt after a typo, shows each release"
activate "$window" || fail "the window did not take the keyboard for the activity page"
click 244 32    # Activity
sleep 1
shot activity-locked
press_until 386 359 other_window || fail "no prompt for the activity"   # Unlock Activity
enter_password prompt-activity typo
sleep 1
shot activity

echo "12. Quit from the tray menu removes the sockets"
[ "$(find "$support" -type s | wc -l)" = 2 ] || fail "sockets while running: $(find "$support" -type s)"
xdotool mousemove 1267 10 click 1   # the tray icon, top right
sleep 1
shot tray-menu
xdotool key Up Return               # the last entry: Quit Hushwarden
wait_for 30 ended "$app_pid" || fail "the application did not quit"
wait "$app_pid" || fail "the application ended with status $?"
[ -z "$(find "$support" -type s)" ] || fail "sockets left: $(find "$support" -type s)"
shot quit

echo "13. The next shell start gets nothing and does not hang"
started=$SECONDS
open_xterm
# The helper starts the application by name; it asks, and the person refuses. Started with
# sanitizers on a busy machine, the application can take longer to come up than the helper
# waits for it: then the shell starts with nothing and says the agent is unavailable, and the
# application it started asks the next shell.
if ! wait_for 60 other_window >/dev/null; then
  pgrep -x Hushwarden >/dev/null || fail "no prompt from the restarted application, and none was started"
  echo "   no prompt: the application started later than the helper waits; asking again from a new shell"
  in_xterm 'exec zsh'
  wait_for 60 other_window >/dev/null || fail "no prompt from the restarted application"
fi
prompt=$(other_window)
wait_for 30 prompt_asks "$prompt" || fail "the restarted application's prompt asks nothing"
shot prompt-after-quit
# Deny, the prompt's last button, bottom right.
prompt_width=$(xwininfo -id "$prompt" | awk '/Width:/ { print $2 }')
prompt_height=$(height_of "$prompt")
xdotool mousemove --window "$prompt" $((prompt_width - 52)) $((prompt_height - 27)) click 1
in_xterm 'env > ~/after-quit.env'
wait_for 60 test -s "$HOME/after-quit.env" || fail "the shell did not come back"
took=$((SECONDS - started))
lacks "$HOME/after-quit.env" GLOBAL_API_TOKEN || fail "the shell got a value"
echo "   the shell was ready ${took} s after its terminal opened"
shot after-quit

echo "14. Its window, opened again, quits with Ctrl+Q (a desktop without a tray has no menu)"
xdotool mousemove 1267 10 click 1   # the tray icon
sleep 1
xdotool mousemove 1078 74 click 1   # Manage Variables… (the second entry, below the status line)
wait_for 30 has_window '^Hushwarden$' || fail "the window did not open from the tray"
window=$(main_window)
activate "$window" || fail "the window opened from the tray did not take the keyboard"
sleep 0.5
shot window-again
xdotool key ctrl+q
wait_for 30 eval '! pgrep -x Hushwarden >/dev/null' || fail "Ctrl+Q did not quit the application"
[ -z "$(find "$support" -type s)" ] || fail "sockets left: $(find "$support" -type s)"

# HW_E2E_HOLD=1 keeps the desktop up at the end for a look from outside (nsenter into the
# namespaces with the variables saved here).
if [ -n "${HW_E2E_HOLD:-}" ]; then
  export -p >"$work/session.env"
  echo "holding; the session's variables are in $work/session.env"
  sleep 3600
fi
echo PASSED
