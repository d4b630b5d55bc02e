#!/usr/bin/env bash
# The copy installed in ~/Applications on a virtual desktop with a tray: its window comes back
# where the person moved it, after it was closed and opened again from the tray, after a start
# by the application's identifier brought it up (as the command line and the shell helper start
# it), and after the application was quit and started again (a place off every screen, which
# this desktop does not let a window take, is the window tests' to show). The tray's "Set Up
# zsh Integration…" shows Settings at its Shell Integration section, and the copy's entry in the
# desktop's application list is valid. Closed with Alt+F4 while the editor is up, the window
# comes back where it was left. A damaged place (a size of 2^30 pixels, an origin at the end of
# the coordinates) brings the window up whole on the screen, and it still closes on Ctrl+W and
# ends on SIGTERM; one left maximized opens maximized, is mended in the file at once, and
# un-maximizes whole on the screen. A second start while the copy runs, its window closed or
# open, shows its alert with the keyboard over the running copy's window, and keeps it. A chosen
# row of the Terminals page shows it in both schemes.
# Screenshots, dark scheme then light, go to SHOTS.
#
#   WindowPlace.sh BUNDLE FAKE_LOGIND SHOTS
#
# Its setup, in namespaces of its own, and its helpers are FirstHourSession.sh's.
set -euo pipefail

for tool in desktop-file-validate gdbus python3 xprop; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done

# shellcheck source=FirstHourSession.sh
. "$(dirname "$0")/FirstHourSession.sh" "$@"

conf=$HOME/.config/Hushwarden/Hushwarden.conf
entry=$HOME/.local/share/applications/com.hushwarden.app.menu.desktop
# The tray icon, top right, and its menu by keyboard: the first Down passes the status line for
# "Manage Variables…", then "Add Variable…"; from the bottom "Quit Hushwarden", "Settings…",
# "Set Up zsh Integration…".
tray_menu() {  # keys
  local before
  before=$(shown_windows)
  xdotool mousemove 1267 10 click 1
  # The keys go to the menu only once it is on screen: a busy machine takes its time to show it.
  wait_for 30 more_windows_than "$before" || fail "the tray menu did not open"
  xdotool key "$@"
}
shown_windows() { search_shown --class '.' | wc -l; }
more_windows_than() { need "${1:-}" "a count of windows"; [ "$(shown_windows)" -gt "$1" ]; }
# The management window is up again; sets window.
window_back() { window=$(main_window) && [ -n "$window" ]; }
window_gone() { [ -z "$(main_window)" ]; }
# What the desktop and the command-line tool ask of a running copy: Activate on the session bus.
start_by_identifier() {
  gdbus call --session --dest com.hushwarden.app --object-path /com/hushwarden/app \
    --method com.hushwarden.app.Activate >/dev/null || fail "the running copy did not answer on the session bus"
}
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

# The frame the desktop drew around a window: "LEFT RIGHT TOP BOTTOM".
frame_of() {  # window
  need "${1:-}" "a window"
  xprop -id "$1" _NET_FRAME_EXTENTS | sed -n 's/.*= *//p' | tr -d ','
}
# The window is where it was moved to: its frame's corner there, or its own under a gravity
# that places the window itself.
moved_to() {  # x y
  local x y w h fl fr ft fb
  read -r x y w h < <(place_of "$window")
  read -r fl fr ft fb < <(frame_of "$window")
  [ "$x $y" = "$1 $2" ] || [ "$((x - ${fl:-0})) $((y - ${ft:-0}))" = "$1 $2" ]
}

echo "1. The installed copy starts; the person moves its window and closes it"
start_application
wait_for 30 window_drawn || fail "1: the window drew nothing"
xdotool windowmove --sync "$window" 140 170 || fail "1: xdotool could not move the window"
wait_for 10 moved_to 140 170 || fail "1: the window is at $(place_of "$window"), not where it was moved (140,170)"
read -r x y w h < <(place_of "$window")
left="$x $y $w $h"
echo "   moved to $x,$y, ${w}x$h"
shot moved-dark
activate "$window" || fail "the window did not take the keyboard"
xdotool key ctrl+w
wait_for 10 window_gone || fail "Ctrl+W did not close the window"

echo "2. Opened again from the tray, it is where it was left"
tray_menu Down Return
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
start_by_identifier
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

echo "7. With no place kept yet, the first close is Alt+F4 while the editor is up: brought up again, it is where it was"
quit_application
keep_no_place() {
  local line out=
  while IFS= read -r line; do
    case $line in managementWindow.geometry=*) ;; *) out+=$line$'\n' ;; esac
  done <"$conf"
  printf '%s' "$out" >"$conf"
}
keep_no_place
start_application
# The page's light is read once the window has drawn it: a window still one colour reads dark.
wait_for 30 window_drawn || fail "7: the window drew nothing"
read -r x y w h < <(place_of "$window")
left="$x $y $w $h"
read -r screen_w screen_h < <(xwininfo -root | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w, h }')
echo "   placed by the desktop at $x,$y, ${w}x$h on a ${screen_w}x$screen_h screen"
[ $((y + h)) -le "$screen_h" ] && [ $((x + w)) -le "$screen_w" ] || fail "the first window reaches past the screen's edge"
page_light=$(light_at_corner)
tray_menu Down Down Return
wait_for 30 sheet_open || fail "the tray's Add Variable… opened no editor"
activate "$window" || fail "the window with the editor did not take the keyboard"
xdotool type --delay 15 DRAFT_NAME
shot editor-up-before-alt-f4-light
xdotool key alt+F4
wait_for 10 window_gone || fail "Alt+F4 did not take the window off the screen"
start_by_identifier
wait_for 30 window_back || fail "a start by identifier did not bring the window up after Alt+F4"
sleep 1
is_at "brought up after Alt+F4 with the editor up"
wait_for 10 sheet_open || fail "the editor did not come back with the window"
shot editor-back-after-alt-f4-light

# A damaged value of the kept place, in the toolkit's layout of a window's geometry: its frame,
# its normal geometry and its geometry, all at the corners given (32-bit, as stored).
# With "maximized" after the corners, the window was left maximized there.
place_bytes() {  # left top right bottom [maximized]
  local corner rect= hex flag=00
  [ "${5:-}" = maximized ] && flag=01
  for corner in "$1" "$2" "$3" "$4"; do rect+=$(printf '%08x' $((corner & 0xffffffff))); done
  hex=01d9d0cb00030000$rect${rect}00000000${flag}00000005a0$rect
  printf '%s' "$hex" | sed 's/../\\x&/g'
}
keep_place() {  # bytes, written over the kept place as a damaged file holds it
  local line out=
  while IFS= read -r line; do
    case $line in managementWindow.geometry=*) line="managementWindow.geometry=@ByteArray($1)" ;; esac
    out+=$line$'\n'
  done <"$conf"
  printf '%s' "$out" >"$conf"
}
n=0
for damaged in "0 0 1073741823 1073741823" "2147483647 2147483647 -2147483229 -2147483339" \
               "-2147483648 -2147483648 -2147483229 -2147483339"; do
  n=$((n + 1))
  echo "8.$n. Started over a damaged place ($damaged): whole on the screen; Ctrl+W closes it, SIGTERM ends it"
  quit_application
  keep_place "$(place_bytes $damaged)"
  start_application
  sleep 1
  read -r x y w h < <(place_of "$window")
  echo "   window at $x,$y, ${w}x$h on a ${screen_w}x$screen_h screen"
  [ "$x" -ge 0 ] && [ "$y" -gt 0 ] && [ $((x + w)) -le "$screen_w" ] && [ $((y + h)) -le "$screen_h" ] ||
    fail "over a damaged place ($damaged) the window is at $x,$y ${w}x$h, not whole on the screen"
  shot "damaged-place-$n-light"
  activate "$window" || fail "over a damaged place ($damaged) the window did not take the keyboard"
  xdotool key ctrl+w
  wait_for 10 window_gone || fail "over a damaged place ($damaged) Ctrl+W did not close the window"
done

echo "9. Started over a damaged place left maximized (2^30): it opens maximized, is mended in the file, un-maximizes whole on the screen and closes on Ctrl+W"
quit_application
keep_place "$(place_bytes 0 0 1073741823 1073741823 maximized)"
start_application
maximized() { xprop -id "$window" _NET_WM_STATE | grep -q _NET_WM_STATE_MAXIMIZED_HORZ; }
wait_for 30 maximized || fail "9: over a damaged maximized place the window did not open maximized"
wait_for 30 window_drawn || fail "9: the maximized window drew nothing"
shot damaged-maximized-place-light
# The normal place kept in the file, where the window goes when un-maximized: "LEFT TOP RIGHT
# BOTTOM", read from the toolkit's layout in the preferences' escaped text.
kept_normal_place() {
  python3 - "$conf" <<'PY'
import re, struct, sys
text = open(sys.argv[1], encoding="utf-8").read()
value = re.search(r"^managementWindow\.geometry=(.*)$", text, re.M).group(1)
if value.startswith('"') and value.endswith('"'):
    value = value[1:-1]
named = {"a": 7, "b": 8, "f": 12, "n": 10, "r": 13, "t": 9, "v": 11}
out, i = [], 0
while i < len(value):
    c = value[i]
    i += 1
    if c != "\\":
        out.append(ord(c))
        continue
    c = value[i]
    i += 1
    if c == "x":
        j = i
        while j < len(value) and value[j] in "0123456789abcdefABCDEF":
            j += 1
        out.append(int(value[i:j], 16))
        i = j
    elif c in "01234567":
        j = i
        while j < len(value) and value[j] in "01234567":
            j += 1
        out.append(int(value[i - 1:j], 8))
        i = j
    else:
        out.append(named.get(c, ord(c)))
data = bytes(out)
assert data.startswith(b"@ByteArray(") and data.endswith(b")")
data = data[len(b"@ByteArray("):-1]
print(*struct.unpack(">4i", data[24:40]))
PY
}
place_mended() {
  local l t r b
  read -r l t r b < <(kept_normal_place) || return 1
  echo "   kept normal place: $l,$t to $r,$b"
  [ "$l" -ge 0 ] && [ "$t" -ge 0 ] && [ "$r" -lt "$screen_w" ] && [ "$b" -lt "$screen_h" ]
}
# Before the window ever left the screen: a session ended now would not find it damaged.
place_mended || fail "9: the damaged maximized place was not mended in $conf"
# Un-maximized as a person does it, with a double click on the title bar.
read -r x y w h < <(place_of "$window")
read -r fl fr ft fb < <(frame_of "$window")
xdotool mousemove $((x + w / 2)) $((y - ${ft:-20} / 2)) click --repeat 2 --delay 120 1
wait_for 30 eval '! maximized' || fail "9: a double click on the title bar did not un-maximize the window"
whole_on_screen() {
  read -r x y w h < <(place_of "$window")
  [ "$x" -ge 0 ] && [ "$y" -gt 0 ] && [ $((x + w)) -le "$screen_w" ] && [ $((y + h)) -le "$screen_h" ]
}
wait_for 30 whole_on_screen || fail "9: un-maximized, the window is at $x,$y ${w}x$h, past the ${screen_w}x$screen_h screen"
echo "   un-maximized at $x,$y, ${w}x$h"
wait_for 30 window_drawn || fail "9: the un-maximized window drew nothing"
shot damaged-maximized-place-unmaximized-light
activate "$window" || fail "9: the un-maximized window did not take the keyboard"
xdotool key ctrl+w
wait_for 10 window_gone || fail "9: Ctrl+W did not close the un-maximized window"
place_mended || fail "9: the window's place was kept damaged at its close"

alert_title='^Another Hushwarden copy is already running$'
# A second start while the copy runs, its window open or closed: the alert opens over the running
# copy's window, which comes up, and takes the keyboard, which it keeps; Return ends that copy.
second_start() {  # step
  local step=$1
  "$app" >"$work/second.log" 2>&1 &
  second_pid=$!
  wait_for 30 has_window "$alert_title" || fail "$step: the second start showed no alert"
  wait_for 30 window_back || fail "$step: the running copy's window did not come up"
  alert=$(window_named "$alert_title")
  # The desktop's windows from the bottom up: the alert comes after the running copy's window.
  alert_on_top() {
    local order
    order=" $(xprop -root _NET_CLIENT_LIST_STACKING | sed 's/.*# //; s/,/ /g') "
    case $order in *" $(printf '0x%x' "$window") "*" $(printf '0x%x' "$alert") "*) return 0 ;; *) return 1 ;; esac
  }
  alert_has_keyboard() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$alert" ]; }
  wait_for 20 alert_has_keyboard || fail "$step: the second start's alert opened without the keyboard"
  sleep 1.5
  alert_has_keyboard || fail "$step: the second start's alert lost the keyboard to the running copy"
  alert_on_top || fail "$step: the second start's alert is behind the running copy's window"
  shot "second-start-alert-$2-light"
  xdotool key Return
  wait_for 30 ended "$second_pid" || fail "$step: Return on the second start's alert did not end that copy"
  kill -0 "$app_pid" 2>/dev/null || fail "$step: the running copy ended with the second"
}
echo "10. A second start while the copy runs with its window closed: the window comes up, the alert over it with the keyboard"
second_start 10 window-closed
echo "11. A second start while the copy's window is open: the alert is over it, with the keyboard"
second_start 11 window-open

# The Terminals page from the tray, its first row (xterm) chosen by a click: the row takes the
# highlight, the accent's colour, over most of it.
accent='b > r + 60 && b > g + 60'
highlight_shown() { [ "$(pixels_where "$window" "$accent")" -gt $((highlight_before + 15000)) ]; }
terminal_chosen() {  # scheme
  tray_menu Down Down Down Down Return
  wait_for 30 window_back || fail "the tray's Approved Terminals… did not bring the window up"
  sleep 1.5
  highlight_before=$(pixels_where "$window" "$accent")
  shot "terminals-page-$1"
  click 300 212
  wait_for 20 highlight_shown || fail "the chosen terminal row does not show it ($1)"
  shot "terminal-chosen-$1"
}
echo "12. The Terminals page: a chosen row shows it, light then dark"
terminal_chosen light
quit_application
sed -i 's/^appearance.preference=.*/appearance.preference=dark/' "$conf"
start_application
terminal_chosen dark
quit_application
echo "PASSED"
