#!/usr/bin/env bash
# A new user's first hour with the sealed application, as a person meets it: a virtual
# desktop (Xvfb, openbox, a tray, a notification server), a private session bus, xterm with a
# real zsh whose startup files are the ones the installer wrote, and xdotool clicking and
# typing where a person would. Each step leaves a screenshot in SHOTS.
#
#   FirstHour.sh BUNDLE FAKE_LOGIND SHOTS
#
# The programs find their home in the account database, never in $HOME, so everything runs
# in mount and process namespaces of its own with a temporary folder mounted over that home.
# A system bus of the namespace's own carries a logind that reports an unlocked graphical
# session. Device-owner authentication is real PAM (pam_unix) over a copy of the account
# database in which this user has a known password, mounted in the namespace only: the one
# thing faked is the person typing it. That needs root; elsewhere the test is skipped (77).
set -euo pipefail

# Qt's X11 platform reads its keyboard map through libxkbcommon, whose strndup over a
# length-bounded buffer strict string checks take for an overflow; the application's own
# strings keep every other check.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0"

bundle=$1
app=$bundle/Contents/bin/Hushwarden
fake_logind=$2
shots=$3
password='first-hour-Pa55'

skip() { echo "SKIPPED: $*"; exit 77; }

if [ "${HW_E2E_STAGE:-}" = "" ]; then
  for tool in Xvfb openbox dbus-run-session dbus-daemon xdotool unshare xterm zsh import dunst trayer script openssl; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  [ -x "$app" ] || skip "no application in $bundle"
  [ -x "$fake_logind" ] || skip "no fake logind"
  [ "$(id -u)" -eq 0 ] || skip "the password prompt needs root to mount a test account database"
  [ -d /run/dbus ] || skip "no /run/dbus to mount a private system bus over"
  ls /lib/*/security/pam_unix.so /usr/lib/*/security/pam_unix.so >/dev/null 2>&1 || skip "no pam_unix"
  home=$(getent passwd "$(id -u)" | cut -d: -f6)
  rm -rf "$shots"
  mkdir -p "$shots"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -m 0700 "$work/home" "$work/run"
  namespace=(unshare --mount --pid --fork --mount-proc)
  "${namespace[@]}" true 2>/dev/null || skip "no mount namespace here"
  echo "Screenshots: $shots"
  export HW_E2E_STAGE=namespace HW_E2E_HOME="$home" HW_E2E_WORK="$work"
  status=0
  "${namespace[@]}" bash "$0" "$@" || status=$?
  exit $status
fi

if [ "$HW_E2E_STAGE" = namespace ]; then
  mount --make-rprivate / 2>/dev/null || true
  mount --bind "$HW_E2E_WORK/home" "$HW_E2E_HOME"
  # The account database and PAM stack of this namespace: the same files, this user with a
  # known password and the application's service checking it with pam_unix.
  user=$(id -un)
  hash=$(openssl passwd -6 -salt firsthour "$password")
  awk -F: -v OFS=: -v u="$user" -v h="$hash" '$1 == u { $2 = h } { print }' /etc/shadow >"$HW_E2E_WORK/shadow"
  chmod 0640 "$HW_E2E_WORK/shadow"
  mount --bind "$HW_E2E_WORK/shadow" /etc/shadow
  cp -a /etc/pam.d "$HW_E2E_WORK/pam.d"
  printf 'auth required pam_unix.so\naccount required pam_unix.so\n' >"$HW_E2E_WORK/pam.d/hushwarden"
  mount --bind "$HW_E2E_WORK/pam.d" /etc/pam.d
  export HOME=$HW_E2E_HOME XDG_RUNTIME_DIR=$HW_E2E_WORK/run SHELL=/usr/bin/zsh
  unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_DATA_DIRS DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY ZDOTDIR
  # shellcheck source=VirtualDesktop.sh
  . "$(dirname "$0")/VirtualDesktop.sh"
  start_virtual_display
  start_private_logind "$fake_logind" || { echo "FAILED: no private system bus"; exit 1; }
  openbox >"$HW_E2E_WORK/openbox.log" 2>&1 &
  wm=$!
  status=0
  HW_E2E_STAGE=session dbus-run-session -- bash "$0" "$@" || status=$?
  kill "$wm" "$logind" "$sysbus" "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  exit $status
fi

# ---- Inside the session ----
work=$HW_E2E_WORK
support="$HOME/.local/share/Hushwarden"
fail() {
  echo "FAILED: $*"
  shot failure || true
  for log in "$work"/*.log; do echo "--- $log"; tail -n 60 "$log"; done
  exit 1
}
wait_for() {  # seconds, then a command
  local limit=$1; shift
  local deadline=$((SECONDS + limit))
  until "$@"; do [ $SECONDS -lt $deadline ] || return 1; sleep 0.1; done
}
shot_count=0
shot() {  # name: the whole screen as a person sees it now
  shot_count=$((shot_count + 1))
  local file
  file=$(printf '%s/%02d-%s.png' "$shots" "$shot_count" "$1")
  import -window root "$file"
  echo "   screenshot $file"
}
log_has() { grep -q -- "$2" "$work/$1.log" 2>/dev/null; }
ended() { ! kill -0 "$1" 2>/dev/null; }
window_named() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1; }
has_window() { [ -n "$(window_named "$1")" ]; }
main_window() { xdotool search --onlyvisible --name '^Hushwarden$' 2>/dev/null | head -1; }

# A person's PATH on Debian: the installed command's folder is not on it beforehand.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
cd "$HOME"
dunst >"$work/dunst.log" 2>&1 &
trayer --edge top --align right --widthtype request --height 24 --SetDockType true >"$work/trayer.log" 2>&1 &

# The application's own windows: the management window, its alerts and the password prompt
# all carry its name.
app_windows() { xdotool search --onlyvisible --name '^Hushwarden$' 2>/dev/null || true; }
window=
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; }
# The colour of a point of the window: the sheets are tinted violet, the page behind grey.
pixel_at() {  # window-relative x y -> "R G B"
  local ox oy
  read -r ox oy < <(xwininfo -id "$window" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 } END { print x, y }')
  import -window root -crop "1x1+$((ox + $1))+$((oy + $2))" -depth 8 txt:- 2>/dev/null |
    sed -n 's/.*: *(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p' | tail -1
}
# A sheet dims the whole window, the section strip included: its top-left corner, which no
# sheet covers and whose colour does not change with the window's size, turns darker than
# it is with no sheet open (page_light, read once the onboarding is gone).
light_at_corner() { local r g b; read -r r g b < <(pixel_at 4 4); [ -n "$b" ] && echo $(((r * 299 + g * 587 + b * 114) / 1000)); }
page_light=
sheet_open() { local now; now=$(light_at_corner) && [ -n "$now" ] && [ "$now" -lt $((page_light * 85 / 100)) ]; }
sheet_closed() { ! sheet_open; }
# A button a busy window ignores (an operation still finishing) is pressed again until what
# it does shows.
press_until() {  # x y condition...
  local x=$1 y=$2 attempt
  shift 2
  for attempt in 1 2 3 4 5 6; do
    click "$x" "$y"
    wait_for 5 "$@" && return 0
  done
  return 1
}
# A key a busy window ignores is pressed again, in the window, until what it does shows.
key_until() {  # key condition...
  local key=$1 attempt
  shift
  for attempt in 1 2 3 4 5 6; do
    xdotool windowactivate --sync "$window" 2>/dev/null || true
    xdotool key "$key"
    wait_for 5 "$@" && return 0
  done
  return 1
}
# Any window of the application other than the management window: an alert or the prompt.
other_window() {
  local w
  for w in $(app_windows); do [ "$w" = "$window" ] || { echo "$w"; return 0; }; done
  return 1
}
height_of() { xwininfo -id "$1" 2>/dev/null | awk '/Height:/ { print $2 }'; }
# The password prompt opens first and grows its password field when PAM asks: type only
# once the field is there.
prompt_asks() { local w; w=$(other_window) && [ "$(height_of "$w")" -ge "$prompt_height" ]; }
prompt_gone() { ! other_window >/dev/null; }
prompt_height=0
# A typo first (the second argument "typo"): the same prompt stays, shows the red line that
# says the password was not accepted, and takes the right one next.
red_pixels() {  # window -> how many of its pixels are clearly red
  import -window "$1" -depth 8 txt:- 2>/dev/null |
    sed -n 's/.*: *(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p' |
    awk '$1 > $2 + 80 && $1 > $3 + 80 { n++ } END { print n + 0 }'
}
enter_password() {  # screenshot name [typo]
  wait_for 60 other_window >/dev/null || fail "no password prompt ($1)"
  local first
  first=$(height_of "$(other_window)")
  prompt_height=$((first + 20))
  wait_for 5 prompt_asks || true
  sleep 0.3
  shot "$1"
  local dialog
  dialog=$(other_window)
  # Whole on screen, title bar included, not pushed into the corner.
  local top
  top=$(xwininfo -id "$dialog" | awk '/Absolute upper-left Y:/ { print $4 }')
  [ "$top" -ge 20 ] || fail "the password prompt opened at the top edge of the screen ($1)"
  if [ "${2:-}" = typo ]; then
    retry_shown() { [ "$(red_pixels "$dialog")" -gt 20 ]; }
    ! retry_shown || fail "the prompt shows a refusal before anything was typed ($1)"
    xdotool windowactivate --sync "$dialog" 2>/dev/null || true
    xdotool type --delay 15 "not-$password"
    xdotool key Return
    wait_for 20 retry_shown || fail "a wrong password did not leave the prompt open for another try ($1)"
    [ "$(other_window)" = "$dialog" ] || fail "a wrong password replaced the prompt ($1)"
    shot "$1-retry"
  fi
  local attempt
  for attempt in 1 2; do
    xdotool windowactivate --sync "$dialog" 2>/dev/null || true
    xdotool type --delay 15 "$password"
    xdotool key Return
    # Keys typed before the field came up are lost: then the prompt is still there, empty.
    wait_for 20 prompt_gone && return 0
    echo "   the prompt is still there ($1), typing again"
  done
  fail "the password prompt stayed ($1)"
}
xterm_window=
# Types one line into the xterm, as a person does at its prompt.
in_xterm() {
  xdotool windowactivate --sync "$xterm_window" 2>/dev/null || true
  xdotool type --delay 10 "$1"
  xdotool key Return
}
open_xterm() {
  local before
  before=$( (xdotool search --onlyvisible --class xterm 2>/dev/null || true) | tr '\n' ' ')
  # Started as a desktop's launcher starts it, with no shell of ours above: a shell
  # anywhere above a zsh makes it a nested one.
  setsid -f xterm -geometry 100x30+0+0 >>"$work/xterm.log" 2>&1
  new_xterm() {
    local w
    for w in $(xdotool search --onlyvisible --class xterm 2>/dev/null); do
      case " $before " in *" $w "*) ;; *) xterm_window=$w; return 0 ;; esac
    done
    return 1
  }
  wait_for 30 new_xterm || fail "xterm did not open"
}
has_line() { grep -qx -- "$2" "$1" 2>/dev/null; }
lacks() { ! grep -q -- "^$2=" "$1"; }

echo "1. The application starts and shows its window"
"$app" >"$work/app.log" 2>&1 &
app_pid=$!
wait_for 60 log_has app "instance: running" || fail "the application did not start"
wait_for 30 has_window '^Hushwarden$' || fail "no window"
wait_for 60 log_has app "(listening)" || fail "the agent did not start"
window=$(main_window)
sleep 1
shot started

echo "2. Onboarding installs the zsh integration"
# Window-relative points, read off the screenshots (the window opens at 900x520 and keeps
# that size: each sheet fits inside it with room around it, or scrolls there).
click 735 463   # Continue
sleep 0.5
shot onboarding-connect-zsh
click 216 339   # Install zsh Integration
wait_for 60 grep -qs "hush-warden.plugin.zsh" "$HOME/.zshrc" || fail "the installer wrote no startup block"
wait_for 20 test -x "$HOME/.local/bin/hush-warden" || fail "no management command installed"
sleep 0.5
shot onboarding-installed
click 740 463   # Next
sleep 0.5
shot onboarding-terminals

echo "3. Onboarding approves XTerm"
click 738 246   # XTerm's switch
sleep 0.5
shot terminal-review
click 661 463   # Approve Terminal
sleep 1
shot terminal-approved
other_window >/dev/null && fail "an alert instead of the approval"
click 723 463   # Finish Setup
sleep 1
shot setup-finished
wait_for 10 light_at_corner >/dev/null || fail "the window cannot be read"
page_light=$(light_at_corner)

echo "4. The editor adds a global variable"
press_until 820 95 sheet_open || fail "the editor did not open"   # + Add Variable
sleep 0.5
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
press_until 820 95 sheet_open || fail "the editor did not open"   # + Add Variable
sleep 0.5
xdotool type --delay 15 PROJECT_DB_URL
xdotool key Tab Tab
xdotool type --delay 15 postgres://alpha
click 298 372   # Selected folders
sleep 0.5
click 441 413   # the folder field
xdotool type --delay 15 "~/project-alpha"
sleep 0.3
shot editor-folder
key_until Return other_window || fail "the editor did not save"   # Save
enter_password prompt-add-folder
# The panel comes once the variable is saved; before it, the point is empty sheet.
warden_file() { has_line "$HOME/project-alpha/.env.warden" PROJECT_DB_URL; }
sleep 1
shot folder-setup
key_until Return warden_file || fail "no .env.warden naming the variable"   # Create .env.warden
sleep 0.5
shot folder-ready
key_until Return sheet_closed || fail "the folder panel stayed"   # Done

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
wait_for 10 grep -q "Shell access was denied" "$work/unapproved.log" || fail "unapproved: $(cat "$work/unapproved.log")"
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
window_active() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$window" ]; }
wait_for 60 window_active || fail "the window did not come forward for the update"
sleep 1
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
xdotool windowactivate --sync "$window" 2>/dev/null || true
picker_open() { has_window '^Choose an environment folder$'; }
press_until 695 95 picker_open || fail "no folder picker"   # Import .env
sleep 0.5
shot import-picker
xdotool windowactivate --sync "$(window_named '^Choose an environment folder$')" 2>/dev/null || true
xdotool type --delay 10 "$HOME/project-beta"
xdotool key Return
wait_for 30 sheet_open || fail "no import review"
sleep 0.5
shot import-review
confirmation() { has_window '^Import .* source files?\?$'; }
# Taller than the window, the review scrolls inside it and opens on its import button.
key_until Return confirmation || fail "no confirmation"   # Import and Delete Files…
shot import-confirm
xdotool windowactivate --sync "$(window_named '^Import .* source files?\?$')" 2>/dev/null || true
xdotool key Return
enter_password prompt-import
wait_for 30 test ! -e "$HOME/project-beta/.env" || fail "the dotenv file is still there"
has_line "$HOME/project-beta/.env.warden" IMPORTED_KEY || fail "no .env.warden for the import"
wait_for 30 other_window >/dev/null || fail "no import result"
sleep 0.5
shot import-complete
xdotool windowactivate --sync "$(other_window)" 2>/dev/null || true
xdotool key Return
in_xterm 'hush-warden list > ~/list-after-import.txt 2>&1'
wait_for 30 grep -q SECOND_KEY "$HOME/list-after-import.txt" || fail "list: $(cat "$HOME/list-after-import.txt" 2>&1)"

echo "11. The activity page, unlocked with the password prompt after a typo, shows each release"
xdotool windowactivate --sync "$window" 2>/dev/null || true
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
# The helper starts the application by name; it asks, and the person refuses.
wait_for 60 other_window >/dev/null || fail "no prompt from the restarted application"
sleep 0.5
shot prompt-after-quit
prompt=$(other_window)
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
xdotool windowactivate --sync "$window" 2>/dev/null || true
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
