#!/usr/bin/env bash
# The copy installed in ~/Applications on a virtual desktop with a tray: its window comes back
# where the person moved it, after it was closed and opened again from the tray, after a start
# by the application's identifier brought it up (as the command line and the shell helper start
# it), and after the application was quit and started again (a place off every screen, which
# this desktop does not let a window take, is the window tests' to show). The tray's "Set Up
# zsh Integration…" shows Settings at its Shell Integration section, and the copy's entry in the
# desktop's application list is valid. Screenshots, dark scheme then light, go to SHOTS.
#
#   WindowPlace.sh BUNDLE FAKE_LOGIND SHOTS
#
# Its setup, in namespaces of its own, and its helpers are FirstHourSession.sh's.
set -euo pipefail

for tool in desktop-file-validate gdbus; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done

# shellcheck source=FirstHourSession.sh
. "$(dirname "$0")/FirstHourSession.sh" "$@"

conf=$HOME/.config/Hushwarden/Hushwarden.conf
entry=$HOME/.local/share/applications/com.hushwarden.app.menu.desktop
# The tray icon, top right, and its menu by keyboard: from the top the status line, then
# "Manage Variables…"; from the bottom "Quit Hushwarden", "Settings…", "Set Up zsh Integration…".
tray_menu() {  # keys
  xdotool mousemove 1267 10 click 1
  sleep 1
  xdotool key "$@"
}
# The management window is up again; sets window.
window_back() { window=$(main_window) && [ -n "$window" ]; }
window_gone() { [ -z "$(main_window)" ]; }
# The window is where it was left: same place, same size.
is_at() {  # what left
  local x y w h
  read -r x y w h < <(place_of "$window")
  echo "   window at $x,$y, ${w}x$h (left at $left)"
  [ "$x $y $w $h" = "$left" ] || fail "$1: the window is at $x,$y ${w}x$h, not where it was left ($left)"
}

# A person who set up earlier, with the application installed in ~/Applications.
mkdir -p "$HOME/.config/Hushwarden" "$HOME/Applications"
printf '[General]\nfirstLaunchOnboarding.completedVersion=1\nappearance.preference=dark\n' >"$conf"
cp -a "$bundle" "$HOME/Applications/Hushwarden.app"
app=$HOME/Applications/Hushwarden.app/Contents/bin/Hushwarden

echo "1. The installed copy starts; the person moves its window and closes it"
start_application
sleep 1
xdotool windowmove --sync "$window" 140 170 2>/dev/null || true
sleep 0.5
read -r x y w h < <(place_of "$window")
left="$x $y $w $h"
echo "   moved to $x,$y, ${w}x$h"
[ "$x,$y" != "0,0" ] || fail "the window could not be moved"
shot moved-dark
activate "$window" || fail "the window did not take the keyboard"
xdotool key ctrl+w
wait_for 10 window_gone || fail "Ctrl+W did not close the window"

echo "2. Opened again from the tray, it is where it was left"
tray_menu Down Down Return
wait_for 30 window_back || fail "the tray did not open the window"
sleep 1
is_at "opened from the tray"
shot reopened-from-tray-dark

echo "3. The tray's Set Up zsh Integration… shows Settings at its Shell Integration section"
tray_menu Up Up Up Return
sleep 1.5
is_at "after the tray's zsh set-up"
shot settings-after-tray-zsh-set-up-dark

echo "4. Closed, then brought up by a start by identifier on the session bus, it is where it was left"
activate "$window" || fail "the window did not take the keyboard"
xdotool key ctrl+w
wait_for 10 window_gone || fail "Ctrl+W did not close the window"
gdbus call --session --dest com.hushwarden.app --object-path /com/hushwarden/app \
  --method com.hushwarden.app.Activate >/dev/null || fail "the running copy did not answer on the session bus"
wait_for 30 window_back || fail "a start by identifier did not bring the window up"
sleep 1
is_at "brought up by a start by identifier"

echo "5. The installed copy's entry in the application list is valid"
[ -f "$entry" ] || fail "no menu entry at $entry"
grep -q -- '--background' "$entry" && fail "the menu entry starts the application in the background"
grep -q '^NoDisplay=true' "$entry" && fail "the menu entry is hidden from menus"
desktop-file-validate "$entry" || fail "desktop-file-validate refused the menu entry"
xterm -geometry 110x18+0+420 -hold -e sh -c \
  "echo '\$ desktop-file-validate $entry'; desktop-file-validate '$entry' && echo '(no remarks: valid)'; echo; cat '$entry'" \
  >>"$work/xterm.log" 2>&1 &
validation=$!
# The entry's icon beside it, as the list shows it.
display -title 'com.hushwarden.app.png' -geometry +700+440 \
  "$HOME/.local/share/icons/hicolor/256x256/apps/com.hushwarden.app.png" >>"$work/display.log" 2>&1 &
icon_view=$!
wait_for 20 has_window 'com.hushwarden.app.png' || fail "the icon could not be shown"
sleep 2
shot menu-entry-validated
kill "$validation" "$icon_view" 2>/dev/null || true

echo "6. Quit and started again, in the light scheme: the window opens where it was left"
quit_application
sed -i 's/^appearance.preference=.*/appearance.preference=light/' "$conf"
grep -q '^managementWindow.geometry=' "$conf" || fail "the window's place was not kept with the preferences"
start_application
sleep 1
is_at "after a new start"
shot reopened-after-start-light
tray_menu Up Up Up Return
sleep 1.5
shot settings-after-tray-zsh-set-up-light
quit_application
echo "PASSED"
