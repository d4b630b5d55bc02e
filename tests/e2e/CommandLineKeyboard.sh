#!/usr/bin/env bash
# Where the keyboard goes around a change asked from the command line, by keyboard alone on a
# virtual desktop: `hush-warden add` from xterm's zsh while the person's own editor holds a
# half-typed name. After the value and the password the keyboard is the xterm's again, at once:
# a line typed in one stream with the password and its Return runs whole there, and the draft
# keeps what was typed in it, with nothing saved by keys meant for the terminal; Activate on the
# session bus while the prompt waits brings the window up under the prompt, which keeps the
# keyboard, and a second start while a prompt waits opens its alert only once the prompt has
# closed. Then a start with the agent's socket path taken by a folder: the alert opens over the
# shown window with the keyboard, and Return closes it. The window is dark first and light at the
# second start; screenshots go to SHOTS.
#
#   CommandLineKeyboard.sh BUNDLE FAKE_LOGIND SHOTS
#
# Its setup, in namespaces of its own, and its helpers are FirstHourSession.sh's and
# FirstHourKeys.sh's.
set -euo pipefail

# shellcheck source=FirstHourSession.sh
. "$(dirname "$0")/FirstHourSession.sh" "$@"

listed() { awk 'NR > 1 { print $2 }' "$HOME/$1"; }

echo "1. Onboarding by keyboard: the zsh integration installed and XTerm approved"
start_application
wait_for 30 has_focus "$window" || fail "the window did not take the keyboard"
wait_for 30 window_drawn || fail "the window drew nothing"
settle
press Return   # "Continue"
settle
press Return   # "Install zsh Integration"
wait_for 60 grep -qs "hush-warden.plugin.zsh" "$HOME/.zshrc" || fail "the installer wrote no startup block"
wait_for 20 test -x "$HOME/.local/bin/hush-warden" || fail "no management command installed"
settle
press Return   # "Next"
settle
accent_before=$(accent_pixels)
switched_on() { [ "$(accent_pixels)" -gt $((accent_before + 100)) ]; }
dimmed=$(light_at_corner)
review_open() { local now; now=$(light_at_corner) && [ "$now" -lt $((dimmed * 85 / 100)) ]; }
press Right space
wait_for 30 review_open || fail "Space on XTerm's switch opened no review"
settle
press Return   # "Approve Terminal"
wait_for 30 switched_on || fail "XTerm's switch did not turn on"
settle
press Return   # "Finish Setup"
onboarding_gone() { local now; now=$(light_at_corner) && [ "$now" -gt $((dimmed * 110 / 100)) ]; }
wait_for 30 onboarding_gone || fail "Return did not press \"Finish Setup\""
settle
page_light=$(light_at_corner)

echo "2. A draft half typed in the editor, then hush-warden add from the xterm"
open_xterm
# No variable yet: the new shell has nothing to ask for.
wait_for 30 has_focus "$xterm_window" || fail "the xterm did not take the keyboard"
activate "$window" || fail "the window did not take the keyboard for the editor"
press ctrl+n
wait_for 30 sheet_open || fail "Ctrl+N opened no editor"
settle
typed HALF_TYP
settle
shot draft-half-typed
draft_light=$(light_at_corner)
activate "$xterm_window" || fail "the xterm did not take the keyboard before hush-warden add"
typed 'hush-warden add COMMAND_LINE_TOKEN --global > ~/add.out 2>&1; echo "status=$?" > ~/add.txt'
press Return
# The change's sheet stacks on the editor: the corner darkens once more.
stacked() { local now; now=$(light_at_corner) && [ "$now" -lt $((draft_light * 85 / 100)) ]; }
wait_for 30 has_focus "$window" || fail "hush-warden add brought no sheet forward"
wait_for 30 stacked || fail "hush-warden add opened no sheet over the editor"
settle
shot command-line-sheet-over-draft
typed command-line-secret
press Return

echo "3. Activate on the session bus while the prompt waits: the window comes up, the prompt keeps the keyboard"
prompt_ready prompt-command-line-add
# The window under the xterm first, so that coming up shows.
xdotool windowraise "$xterm_window"
wait_for 30 below_xterm "$window" "before Activate" || fail "the window did not go under the xterm"
gdbus call --session --dest com.hushwarden.app --object-path /com/hushwarden/app \
  --method com.hushwarden.app.Activate >/dev/null || fail "the running copy did not answer Activate"
above_xterm() { ! below_xterm "$window" "after Activate"; }
wait_for 30 above_xterm || fail "Activate did not bring the window up"
[ "$(stacking_place "$dialog")" -gt "$(stacking_place "$window")" ] || fail "the window came up over the password prompt"
has_focus "$dialog" || fail "Activate took the keyboard from the password prompt"
shot prompt-after-activate

echo "4. The password, its Return and the next line in one stream: the line runs whole in the xterm"
# Straight on, as a person goes on at the terminal, at a brisk typist's pace: the keyboard is the
# terminal's again as the prompt takes the Return, while the password is still being checked.
stream "$password" "echo typed-right-after > ~/right-after.txt"
wait_for 30 test -s "$HOME/add.txt" || fail "hush-warden add did not end"
has_line "$HOME/add.txt" status=0 || fail "hush-warden add failed: $(cat "$HOME/add.out")"
wait_for 20 has_line "$HOME/right-after.txt" typed-right-after ||
  fail "the line typed straight after the password's Return did not run whole in the xterm"
has_focus "$xterm_window" || fail "the keyboard left the xterm after hush-warden add"

echo "5. The next line runs in the xterm; the draft keeps its text and nothing was saved"
typed 'hush-warden list > ~/list.txt 2>&1'
press Return
wait_for 20 grep -q COMMAND_LINE_TOKEN "$HOME/list.txt" || fail "list: $(cat "$HOME/list.txt" 2>&1)"
has_focus "$xterm_window" || fail "the keyboard left the xterm while it was typed in"
! other_window >/dev/null || fail "the keys typed in the xterm opened a window of the application"
[ "$(listed list.txt)" = COMMAND_LINE_TOKEN ] || fail "something else was saved: $(cat "$HOME/list.txt")"
shot xterm-after-command-line-add
# The person goes back to the editor and finishes the name: only what they typed is in it.
activate "$window" || fail "the window did not take the keyboard back"
wait_for 30 sheet_open || fail "the editor with the draft is gone"
settle
shot draft-kept
typed E_TOKEN
press Tab Tab
typed draft-secret
press Return

echo "5b. A second start while the prompt waits: nothing comes up until the prompt has closed, then its alert has the keyboard"
prompt_ready prompt-draft-save
"$app" >"$work/app-second.log" 2>&1 &
second_pid=$!
wait_for 60 log_has app-second "password prompt is open" || fail "the second start was not told of the prompt"
second_alert() { search_shown --pid "$second_pid" | head -1; }
[ -z "$(second_alert)" ] || fail "the second start's alert came up while the prompt waited"
has_focus "$dialog" || fail "the second start took the keyboard from the password prompt"
shot prompt-during-second-start
typed "$password"
press Return
wait_for 60 dialog_gone || fail "the password prompt stayed (prompt-draft-save)"
second_alert_up() { [ -n "$(second_alert)" ]; }
wait_for 60 second_alert_up || fail "the second start's alert did not come once the prompt closed"
wait_for 30 has_focus "$(second_alert)" || fail "the second start's alert did not take the keyboard"
shot second-start-alert-after-prompt
press Return
wait_for 60 ended "$second_pid" || fail "Return did not quit the second start"
wait_for 30 sheet_closed || fail "the editor stayed open"
activate "$xterm_window" || fail "the xterm did not take the keyboard back"
typed 'hush-warden list > ~/list-after-draft.txt 2>&1'
press Return
wait_for 20 grep -q HALF_TYPE_TOKEN "$HOME/list-after-draft.txt" ||
  fail "the draft did not keep its text: $(cat "$HOME/list-after-draft.txt" 2>&1)"
[ "$(listed list-after-draft.txt | sort | tr '\n' ' ')" = "COMMAND_LINE_TOKEN HALF_TYPE_TOKEN " ] ||
  fail "list after the draft: $(cat "$HOME/list-after-draft.txt")"

echo "6. A start with the agent's socket path taken: the alert has the keyboard, Return closes it"
quit_application
mkdir "$support/com.hushwarden.app/agent.sock"
sed -i '/^\[General\]/a appearance.preference=light' "$HOME/.config/Hushwarden/Hushwarden.conf"
"$app" >"$work/app-taken.log" 2>&1 &
app_pid=$!
wait_for 60 log_has app-taken "instance: running" || fail "the application did not start again"
# The window and its alert carry the same name: the alert is the one the window manager keeps
# over the other (WM_TRANSIENT_FOR), attached to the window.
transient_for() { xprop -id "$1" WM_TRANSIENT_FOR 2>/dev/null | sed -n 's/.*window id # \(0x[0-9a-f]*\).*/\1/p'; }
two_windows() { [ "$(app_windows | wc -l)" -ge 2 ]; }
wait_for 60 two_windows || fail "no window with an alert for the socket path taken"
alert=
for w in $(app_windows); do if [ -n "$(transient_for "$w")" ]; then alert=$w; fi; done
[ -n "$alert" ] || fail "no alert attached to a window"
for w in $(app_windows); do if [ "$w" != "$alert" ]; then window=$w; fi; done
[ "$(transient_for "$alert")" = "$(printf '0x%x' "$window")" ] || fail "the alert is not attached to the window"
wait_for 30 has_focus "$alert" || fail "the alert did not take the keyboard"
# Over the window, not at the desktop's corner.
read -r wx wy ww wh < <(place_of "$window")
read -r ax ay _ < <(place_of "$alert")
[ "$ax" -gt "$wx" ] && [ "$ax" -lt $((wx + ww)) ] && [ "$ay" -gt "$wy" ] && [ "$ay" -lt $((wy + wh)) ] ||
  fail "the alert at $ax,$ay is not over the window at $wx,$wy ${ww}x$wh"
sleep 0.3
shot socket-taken-alert
press Return
wait_for 30 prompt_gone || fail "Return did not close the alert"
wait_for 30 has_focus "$window" || fail "the window did not get the keyboard after the alert"
! wait_for 2 other_window >/dev/null || fail "the alert came again"
log_has app-taken "Local agent error: Address already in use" || fail "the system's reason is not in the program's output"
settle
shot socket-taken-window
quit_application
echo PASSED
