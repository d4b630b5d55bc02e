#!/usr/bin/env bash
# Moving the application to ~/Applications, as a person does it from a copy in ~/Downloads on a
# virtual desktop with an xterm open: Settings' "Move to ~/Applications" installs the copy, the
# application quits and the copy in ~/Applications opens directly to Settings, its window placed
# by the desktop as the first copy's was, not pushed against an edge of the screen.
#
#   Relocation.sh BUNDLE FAKE_LOGIND SHOTS
#
# Its setup, in namespaces of its own, and its helpers are FirstHourSession.sh's.
set -euo pipefail

# shellcheck source=FirstHourSession.sh
. "$(dirname "$0")/FirstHourSession.sh" "$@"

# The sections' tabs, window-relative: the chosen one lies on a lighter pill.
warden_tab=(92 32)
settings_tab=(547 32)
# The tab at X Y lies on the pill and the one at X2 Y2 does not.
chosen_over() {  # x y x2 y2
  local on off
  on=$(light_at "$1" "$2") && off=$(light_at "$3" "$4") && [ -n "$on" ] && [ -n "$off" ] && [ "$on" -gt $((off + 8)) ]
}
shows_settings() { chosen_over "${settings_tab[@]}" "${warden_tab[@]}"; }
shows_warden() { chosen_over "${warden_tab[@]}" "${settings_tab[@]}"; }
screen_width() { xwininfo -root | awk '/Width:/ { print $2 }'; }

# A person who set up earlier and downloaded this copy: no onboarding in the way.
mkdir -p "$HOME/.config/Hushwarden" "$HOME/Downloads"
printf '[General]\nfirstLaunchOnboarding.completedVersion=1\n' >"$HOME/.config/Hushwarden/Hushwarden.conf"
cp -a "$bundle" "$HOME/Downloads/Hushwarden.app"
app=$HOME/Downloads/Hushwarden.app/Contents/bin/Hushwarden
installed=$HOME/Applications/Hushwarden.app/Contents/bin/Hushwarden

echo "1. With an xterm open, the copy in ~/Downloads starts on the Warden page"
open_xterm
start_application
sleep 1
read -r first_x first_y first_width _ < <(place_of "$window")
echo "   window at $first_x,$first_y, $first_width wide"
wait_for 30 shows_warden || fail "the first window does not show the Warden page"
shot downloads-copy

echo "2. Settings offers the move"
click "${settings_tab[@]}"
wait_for 30 shows_settings || fail "Settings did not open"
sleep 0.5
shot settings-offer

echo "3. Move to ~/Applications: the application quits and the installed copy opens"
old_pid=$app_pid
click 766 460   # Move to ~/Applications
question() { first_shown --pid "$app_pid" --name 'Applications\?$'; }
wait_for 60 question >/dev/null || fail "no question before the move"
alert=$(question)
sleep 0.5
shot move-question
# By keyboard: the question opens on Cancel; the button before it moves and relaunches.
xdotool windowactivate --sync "$alert" 2>/dev/null || true
xdotool key shift+Tab
sleep 0.3
shot move-and-relaunch-focused
xdotool key Return
wait_for 60 ended "$old_pid" || fail "the copy in ~/Downloads did not quit"
new_pid() { pgrep -f -x "$installed" | head -1; }
wait_for 60 new_pid >/dev/null || fail "the copy in ~/Applications did not start"
relocated=$(new_pid)
relocated_window() { first_shown --pid "$relocated" --name '^Hushwarden$'; }
wait_for 60 relocated_window >/dev/null || fail "the copy in ~/Applications shows no window"
window=$(relocated_window)
# Drawn with one of the two pages chosen, then given the time a late ask for another page
# would take, and idle: the page it stays on.
wait_for 30 eval 'shows_settings || shows_warden' || fail "the copy in ~/Applications drew no page"
sleep 2
settle
shot reopened
read -r x y width _ < <(place_of "$window")
echo "   window at $x,$y, $width wide (the first copy's was at $first_x,$first_y)"
shows_settings || fail "the installed copy did not open on Settings"
# Placed by the desktop as a window of its own is: where the first copy's window was placed, with
# the same xterm beside it, not where the earlier window left off nor pushed by a stale position.
[ "$x,$y" = "$first_x,$first_y" ] || fail "the installed copy's window is at $x,$y, not where the desktop placed the first ($first_x,$first_y)"
[ $((x + width)) -le "$(screen_width)" ] || fail "the installed copy's window runs off the screen's right edge"
grep -q reopenSettings "$HOME/.config/Hushwarden/Hushwarden.conf" && fail "the reopen flag was left for a later start"

echo "4. Quitting ends the installed copy"
kill -TERM "$relocated"
wait_for 60 ended "$relocated" || fail "the installed copy did not end"
echo "PASSED"
