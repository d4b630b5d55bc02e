# Sourced by the first-hour tests after `set -euo pipefail`, with their arguments:
#
#   SCRIPT BUNDLE FAKE_LOGIND SHOTS
#
# The programs find their home in the account database, never in $HOME, so everything runs
# in mount and process namespaces of its own with a temporary folder mounted over that home.
# A system bus of the namespace's own carries a logind that reports an unlocked graphical
# session. Device-owner authentication is real PAM (pam_unix) over a copy of the account
# database in which this user has a known password, mounted in the namespace only: the one
# thing faked is the person typing it. That needs root; elsewhere the test is skipped (77).
# The script runs again in each stage (namespace, then session); sourcing returns in the
# session, on a virtual desktop (Xvfb, openbox, a tray, a notification server) with the
# helpers below.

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
  # A test that sets pam_failures_counted=1 before sourcing has every refused password counted
  # as pam_faillock counts them toward a lockout; `faillock --dir "$work/faillock"` reads them.
  if [ "${pam_failures_counted:-}" = 1 ]; then
    mkdir -p "$HW_E2E_WORK/faillock"
    printf '%s\n' 'auth [success=1 default=bad] pam_unix.so' \
      "auth [default=die] pam_faillock.so authfail dir=$HW_E2E_WORK/faillock" \
      'auth optional pam_permit.so' 'account required pam_unix.so' >"$HW_E2E_WORK/pam.d/hushwarden"
  fi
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
# A failure ends the test wherever it happens: inside a command substitution or a pipeline,
# which run in a subshell of their own, it says why and has the test's own shell end the test,
# rather than only that subshell and with it a "no" that a wait would go on polling.
test_shell=$BASHPID
fail() {
  if [ "$BASHPID" != "$test_shell" ]; then
    echo "FAILED: $*" >&2
    kill -USR1 "$test_shell"
    exit 1
  fi
  echo "FAILED: $*"
  shot failure || true
  for log in "$work"/*.log; do echo "--- $log"; tail -n 60 "$log"; done
  exit 1
}
trap 'fail "(in a subshell, said above)"' USR1
# What a helper cannot do without: called without it, the helper fails the test there and then.
need() {  # value what
  [ -n "$1" ] || fail "${FUNCNAME[1]} was called without $2"
}
wait_for() {  # seconds, then a command
  need "${1:-}" "a limit"
  need "${2:-}" "a command to wait for"
  local limit=$1; shift
  local deadline=$((SECONDS + limit))
  until "$@"; do [ $SECONDS -lt $deadline ] || return 1; sleep 0.1; done
}
shot_count=0
shot() {  # name: the whole screen as a person sees it now
  need "${1:-}" "a name"
  shot_count=$((shot_count + 1))
  local file
  file=$(printf '%s/%02d-%s.png' "$shots" "$shot_count" "$1")
  import -window root "$file"
  echo "   screenshot $file"
}
log_has() { need "${1:-}" "a log's name"; need "${2:-}" "a text"; grep -q -- "$2" "$work/$1.log" 2>/dev/null; }
ended() { need "${1:-}" "a process"; ! kill -0 "$1" 2>/dev/null; }
# The windows on the screen that xdotool's search finds (its options), a line each. This
# xdotool's search stops at the first window that goes while it looks at the desktop's windows
# (an X error, BadWindow, from any window closing meanwhile) with nothing on its output, as if
# none matched: it looks again then, so that a window closing elsewhere never reads as a
# window of the application gone, nor as none of them up.
search_shown() {  # xdotool search options...
  need "${1:-}" "what to search for"
  local said attempt
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    said=$(xdotool search --onlyvisible "$@" 2>&1) || true
    if ! grep -q '^X Error' <<<"$said"; then
      grep -x '[0-9][0-9]*' <<<"$said" || true
      return 0
    fi
    sleep 0.1
  done
  fail "xdotool could not look at the desktop's windows: $said"
}
window_named() { need "${1:-}" "a name"; search_shown --name "$1" | head -1; }
# The first window search_shown finds, for a wait: it fails while none is shown.
first_shown() {  # xdotool search options...
  local found
  found=$(search_shown "$@" | head -1)
  [ -n "$found" ] && echo "$found"
}
has_window() { need "${1:-}" "a name"; [ -n "$(window_named "$1")" ]; }
main_window() { search_shown --name '^Hushwarden$' | head -1; }

# A person's PATH on Debian: the installed command's folder is not on it beforehand.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
cd "$HOME"
dunst >"$work/dunst.log" 2>&1 &
# The panel's tray, top right. A test that sets tray_comes_later=1 before sourcing starts it
# itself, once the application runs, as a panel that comes up after the programs of a login.
start_tray() { trayer --edge top --align right --widthtype request --height 24 --SetDockType true >"$work/trayer.log" 2>&1 & }
[ "${tray_comes_later:-}" = 1 ] || start_tray

# The application's own windows: the management window, its alerts and the password prompt
# all carry its name.
app_windows() { search_shown --name '^Hushwarden$'; }
window=
click() { need "$window" "a window"; need "${2:-}" "a point"; xdotool mousemove --window "$window" "$1" "$2" click 1; }
# The colour of a point of the window: the sheets are tinted violet, the page behind grey.
pixel_at() {  # window-relative x y -> "R G B"
  need "$window" "a window"
  need "${2:-}" "a point"
  local ox oy
  read -r ox oy < <(xwininfo -id "$window" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 } END { print x, y }')
  import -window root -crop "1x1+$((ox + $1))+$((oy + $2))" -depth 8 txt:- 2>/dev/null |
    sed -n 's/.*: *(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p' | tail -1
}
# A sheet dims the whole window, the section strip included: its top-left corner, which no
# sheet covers and whose colour does not change with the window's size, turns darker than
# it is with no sheet open (page_light, read once the onboarding is gone).
light_at() { need "${2:-}" "a point"; local r g b; read -r r g b < <(pixel_at "$1" "$2"); [ -n "$b" ] && echo $(((r * 299 + g * 587 + b * 114) / 1000)); }
light_at_corner() { light_at 4 4; }
page_light=
sheet_open() { local now; now=$(light_at_corner) && [ -n "$now" ] && [ "$now" -lt $((page_light * 85 / 100)) ]; }
sheet_closed() { ! sheet_open; }
# A button a busy window ignores (an operation still finishing) is pressed again until what
# it does shows. Each press is given long enough to show on a machine a few times slower than
# a quiet one, so that a press only slow to show is not pressed twice.
press_until() {  # x y condition...
  need "${3:-}" "a point and a condition"
  local x=$1 y=$2 attempt
  shift 2
  for attempt in 1 2 3 4 5 6; do
    click "$x" "$y"
    wait_for 15 "$@" && return 0
    echo "   nothing showed of the click at $x,$y: clicking again"
  done
  return 1
}
# A key a busy window ignores is pressed again, in the window, until what it does shows.
key_until() {  # key condition...
  need "${2:-}" "a key and a condition"
  local key=$1 attempt
  shift
  for attempt in 1 2 3 4 5 6; do
    activate "$window" || fail "the window did not take the keyboard for $key"
    xdotool key "$key"
    wait_for 15 "$@" && return 0
    echo "   nothing showed of $key: pressing it again"
  done
  return 1
}
# Gives the keyboard to a window, as a click on it in a task bar does, and waits until it has it.
activate() {  # window
  need "${1:-}" "a window"
  xdotool windowactivate "$1" 2>/dev/null && wait_for 30 has_focus "$1"
}
# Any window of the application other than the management window: an alert or the prompt.
other_window() {
  local w
  for w in $(app_windows); do [ "$w" = "$window" ] || { echo "$w"; return 0; }; done
  return 1
}
height_of() { need "${1:-}" "a window"; xwininfo -id "$1" 2>/dev/null | awk '/Height:/ { print $2 }'; }
# Where a window is on the screen and its size: "X Y WIDTH HEIGHT".
place_of() {  # window
  need "${1:-}" "a window"
  xwininfo -id "$1" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 } /Width:/ { w = $2 } /Height:/ { h = $2 } END { print x, y, w, h }'
}
prompt_gone() { ! other_window >/dev/null; }
# Whether that window is still up, whatever other window came after it.
window_shown() { need "${1:-}" "a window"; xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
# A window as drawn now, in one capture: the picture's signature in `seen` and its colours in
# `seen_colours`, a line per colour with its count of pixels. Counts go over those lines, a
# few hundred, not over a line per pixel, so that a poll stays cheap on a busy machine.
# A window gone, import waits for a click on another one instead: it is looked at only while
# there, and given a limit for one that goes in between.
look_at() {  # window
  need "${1:-}" "a window"
  local picture
  xwininfo -id "$1" >/dev/null 2>&1 || return 1
  picture=$(timeout 20 import -window "$1" -depth 8 -format '%#\n%c' histogram:info:- 2>/dev/null) || return 1
  seen=${picture%%$'\n'*}
  seen_colours=${picture#*$'\n'}
}
# Looks at the window until two looks running are the same picture: it has caught up with
# what it was told so far (a caret's blink aside, which two looks a moment apart rarely
# span). A window that keeps changing is taken as last seen once LIMIT seconds have passed;
# it fails only when the window cannot be looked at (gone, or no longer shown).
look_when_idle() {  # window [limit]
  need "${1:-}" "a window"
  local deadline=$((SECONDS + ${2:-10})) before=
  seen=
  while look_at "$1"; do
    [ "$seen" = "$before" ] && return 0
    [ $SECONDS -lt $deadline ] || return 0
    before=$seen
    sleep 0.1
  done
  return 1
}
# How many pixels of the last look have a colour for which CONDITION (awk, over r g b) holds.
seen_pixels() {  # condition
  need "${1:-}" "a condition"
  printf '%s\n' "$seen_colours" |
    sed -n 's/^ *\([0-9]*\): *(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3 \4/p' |
    awk "{ r = \$2; g = \$3; b = \$4 } $1 { n += \$1 } END { print n + 0 }"
}
# The same of the window once idle.
pixels_where() {  # window condition
  need "${2:-}" "a window and a condition"
  look_when_idle "$1" || [ -n "$seen" ] || { echo 0; return; }
  seen_pixels "$2"
}
red='r > g + 80 && r > b + 80'
red_pixels() { need "${1:-}" "a window"; pixels_where "$1" "$red"; }
# The window has drawn its content (a new window is one colour until then).
window_drawn() { need "$window" "a window"; [ "$(timeout 20 import -window "$window" -format %k info: 2>/dev/null || echo 0)" -gt 50 ]; }
# Clicks at a point of the window and waits until the window shows a change and has caught
# up with it, so that what comes next meets the window as the click left it. The pointer is
# there first, so that a control lit under it is no change. Fails when the window shows none.
click_and_see() {  # x y
  need "$window" "a window"
  need "${2:-}" "a point"
  xdotool mousemove --window "$window" "$1" "$2"
  settle
  local before=$seen
  xdotool click 1
  shows_change() { look_when_idle "$window" && [ "$seen" != "$before" ]; }
  wait_for 30 shows_change
}
# The password prompt opens first and shows its password field when PAM asks: keys typed
# before are lost. The field, shown, holds the keyboard and lies in the accent ring, far
# longer than a button's.
prompt_asks() {  # prompt
  need "${1:-}" "the prompt window"
  [ "$(pixels_where "$1" 'b > r + 60 && b > g + 60')" -gt 1000 ]
}
# After a window switch it did not follow, the prompt takes nothing until the person clicks it:
# a click on its heading, which no control covers.
click_prompt() {
  need "$dialog" "a prompt"
  xdotool mousemove --window "$dialog" 40 24 click 1
}
# A typo first (the second argument "typo"): the same prompt stays, shows the red line that
# says the password was not accepted, and takes the right one next.
enter_password() {  # screenshot name [typo]
  need "${1:-}" "a screenshot name"
  wait_for 60 other_window >/dev/null || fail "no password prompt ($1)"
  local dialog
  dialog=$(other_window)
  wait_for 30 prompt_asks "$dialog" || fail "the password prompt never asked for the password ($1)"
  shot "$1"
  # Whole on screen, title bar included, not pushed into the corner.
  local top
  top=$(xwininfo -id "$dialog" | awk '/Absolute upper-left Y:/ { print $4 }')
  [ "$top" -ge 20 ] || fail "the password prompt opened at the top edge of the screen ($1)"
  retry_shown() { [ "$(red_pixels "$dialog")" -gt 20 ]; }
  if [ "${2:-}" = typo ]; then
    ! retry_shown || fail "the prompt shows a refusal before anything was typed ($1)"
    answer_in "$dialog" "not-$password" || fail "the password prompt went away before the typo ($1)"
    wait_for 60 retry_shown || fail "a wrong password did not leave the prompt open for another try ($1)"
    [ "$(other_window)" = "$dialog" ] || fail "a wrong password replaced the prompt ($1)"
    wait_for 30 prompt_asks "$dialog" || fail "the prompt did not ask again after the typo ($1)"
    shot "$1-retry"
  fi
  # The password is typed again only where this same prompt took it, said it was not accepted
  # and asks again; a prompt still checking it is waited for, and keys meant for it never go
  # to whatever window comes next. The refusal line of a typo before stays until the prompt
  # takes the answer, which it shows for as long as it checks it: every look counts there, not
  # only an idle one.
  local attempt taken
  taken_or_gone() {
    window_shown "$dialog" || return 0
    look_at "$dialog" || return 1
    if [ "$(seen_pixels "$red")" -gt 20 ]; then [ -n "$taken" ]; else taken=1; return 1; fi
  }
  for attempt in 1 2; do
    taken=
    answer_in "$dialog" "$password" || fail "the password prompt went away before the password ($1)"
    wait_for 60 taken_or_gone || fail "the password prompt stayed ($1)"
    window_shown "$dialog" || { wait_for 60 release_ended || fail "the shell's release did not end ($1)"; return 0; }
    wait_for 30 prompt_asks "$dialog" || fail "the password prompt refused the password and asks nothing ($1)"
    echo "   the prompt did not accept the password ($1) and asks again: typing it again"
  done
  fail "the password prompt did not accept the password ($1)"
}
# No shell's release waits for its answer any more. Keys typed into a terminal before its
# release ends, once a password was asked, are dropped with a word (the application may still
# be preparing the answer after its prompt closed): a person types at the shell's prompt, which
# shows only then. The namespace's own processes only.
release_ended() { ! pgrep -f 'hush-warden-shell-helper shell-export0' >/dev/null; }
release_under_way() { ! release_ended; }
# How many refused passwords PAM has counted for this account (where a test counts them).
refusals() { faillock --dir "$work/faillock" --user "$(id -un)" 2>/dev/null | grep -c '^[0-9][0-9][0-9][0-9]-' || true; }
# Types ANSWER and Return into PROMPT, only while it is still up.
answer_in() {  # prompt answer
  need "${2:-}" "a prompt and an answer"
  window_shown "$1" && activate "$1" || return 1
  xdotool type --delay 15 "$2"
  xdotool key Return
}
xterm_window=
# Types one line into the xterm, as a person does at its prompt.
in_xterm() {
  need "$xterm_window" "an xterm"
  need "${1:-}" "a line"
  activate "$xterm_window" || fail "the xterm did not take the keyboard"
  xdotool type --delay 10 "$1"
  xdotool key Return
}
open_xterm() {  # [xterm's own options]...
  local before
  before=$(search_shown --class xterm | tr '\n' ' ')
  # Started as a desktop's launcher starts it, with no shell of ours above: a shell
  # anywhere above a zsh makes it a nested one.
  setsid -f xterm -geometry 100x30+0+0 "$@" >>"$work/xterm.log" 2>&1
  new_xterm() {
    local w
    for w in $(search_shown --class xterm); do
      case " $before " in *" $w "*) ;; *) xterm_window=$w; return 0 ;; esac
    done
    return 1
  }
  wait_for 30 new_xterm || fail "xterm did not open"
}
has_line() { need "${2:-}" "a file and a line"; grep -qx -- "$2" "$1" 2>/dev/null; }
lacks() { need "${2:-}" "a file and a name"; ! grep -q -- "^$2=" "$1"; }

# Starts the application and waits for its window and its agent; sets app_pid and window.
start_application() {
  "$app" >"$work/app.log" 2>&1 &
  app_pid=$!
  wait_for 60 log_has app "instance: running" || fail "the application did not start"
  wait_for 30 has_window '^Hushwarden$' || fail "no window"
  wait_for 60 log_has app "(listening)" || fail "the agent did not start"
  window=$(main_window)
}
# Ends the application as the desktop's log-out does, and waits until it has.
quit_application() {
  kill -TERM "$app_pid"
  wait_for 60 ended "$app_pid" || fail "the application did not quit"
}

# The first start's onboarding, by the pointer at window-relative points read off the
# screenshots (the window opens at 900x520 and keeps that size: each sheet fits inside it with
# room around it, or scrolls there): the zsh integration installed (its block in zshrc_file
# where a test sets it, for a zsh that reads .zshrc elsewhere), then XTerm approved, the page's
# light read once the onboarding is gone.
onboarding_installs_zsh_integration() {
  click_and_see 735 463 || fail "Continue did nothing"
  shot onboarding-connect-zsh
  click 216 353   # Install zsh Integration
  wait_for 60 grep -qs "hush-warden.plugin.zsh" "${zshrc_file:-$HOME/.zshrc}" || fail "the installer wrote no startup block"
  wait_for 60 test -x "$HOME/.local/bin/hush-warden" || fail "no management command installed"
  settle
  shot onboarding-installed
  click_and_see 740 463 || fail "Next did nothing"
  shot onboarding-terminals
}
onboarding_approves_xterm() {
  click_and_see 738 246 || fail "XTerm's switch did nothing"
  shot terminal-review
  click_and_see 661 463 || fail "Approve Terminal did nothing"
  shot terminal-approved
  other_window >/dev/null && fail "an alert instead of the approval"
  click_and_see 723 463 || fail "Finish Setup did nothing"
  shot setup-finished
  wait_for 30 light_at_corner >/dev/null || fail "the window cannot be read"
  page_light=$(light_at_corner)
}
# The first start's onboarding, then a global variable NAME added from a new xterm's
# command line (its value typed into the sheet), the xterm closed after.
onboarding_then_global_from_terminal() {  # NAME SECRET
  need "${2:-}" "a name and a secret"
  start_application
  wait_for 30 window_drawn || fail "the window drew nothing"
  settle
  onboarding_installs_zsh_integration
  onboarding_approves_xterm
  open_xterm
  wait_for 30 has_focus "$xterm_window" || fail "the first xterm did not take the keyboard"
  sleep 1   # its shell's start, with nothing to ask for yet
  add_global_from_terminal "$1" "$2"
  xdotool windowclose "$xterm_window" 2>/dev/null || true
}
# The editor adds a variable limited to one folder under the home, and the panel after it
# writes the folder's .env.warden.
editor_adds_folder_variable() {  # name value folder-under-home
  need "${3:-}" "a name, a value and a folder"
  # Kept by name: the checks below run inside key_until, where $1..$3 are its own.
  local variable_name=$1 variable_folder=$3
  press_until 820 95 sheet_open || fail "the editor did not open"   # + Add Variable
  settle
  xdotool type --delay 15 "$1"
  xdotool key Tab Tab
  xdotool type --delay 15 "$2"
  # The folder list opens below the choice and the editor makes room for it: the field is
  # clicked where it stands once the window has caught up.
  click_and_see 298 372 || fail "Selected folders did nothing"
  click_and_see 441 413 || fail "the folder field did not take the click"
  xdotool type --delay 15 "~/$3"
  sleep 0.3
  shot editor-folder
  key_until Return other_window || fail "the editor did not save"   # Save
  enter_password prompt-add-folder
  # The panel comes once the variable is saved; before it, the point is empty sheet.
  warden_file() { has_line "$HOME/$variable_folder/.env.warden" "$variable_name"; }
  sleep 1
  shot folder-setup
  key_until Return warden_file || fail "no .env.warden naming the variable"   # Create .env.warden
  sleep 0.5
  shot folder-ready
  key_until Return sheet_closed || fail "the folder panel stayed"   # Done
}

# The project's silent file system (the program in $silent_mount) over FILE (or over a folder,
# with "folder" after it), a mount that reads every request and answers none, as a share that
# stopped answering; the row's test is skipped where no FUSE mount can be made. unmount lets
# every wait in it go.
mount_pid=
mount_silent() {  # row file [folder]
  need "${2:-}" "a row and a file"
  local row=$1
  local kind=(--file)
  [ "${3:-}" = folder ] && kind=()
  "$silent_mount" "${kind[@]}" "$2" >"$work/mount-$row.log" 2>&1 &
  mount_pid=$!
  mounted_or_ended() { log_has "mount-$row" mounted || ended "$mount_pid"; }
  wait_for 30 mounted_or_ended || fail "the silent mount did not start"
  if ! log_has "mount-$row" mounted; then
    local status=0
    wait "$mount_pid" || status=$?
    mount_pid=
    [ "$status" = 77 ] && skip "$(cat "$work/mount-$row.log")"
    fail "the silent mount ended with status $status"
  fi
}
unmount() {
  [ -n "$mount_pid" ] || return 0
  kill -TERM "$mount_pid" 2>/dev/null || true
  wait "$mount_pid" 2>/dev/null || true
  mount_pid=
}

# The keyboard's helpers, for every desktop test.
# shellcheck source=FirstHourKeys.sh
. "$(dirname "$0")/FirstHourKeys.sh"
