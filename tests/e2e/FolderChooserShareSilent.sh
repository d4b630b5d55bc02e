#!/usr/bin/env bash
# Qt's folder dialog, which the import's picker shows where no desktop chooser answers (no
# portal runs here, as on openbox), meets a share that stopped answering, on a virtual desktop:
#   1. (dark) a path into a silent share is typed into the dialog, which then waits there: the
#      window answers (a call to it on the session bus, served by its main thread), says the
#      chooser stopped responding once it has the keyboard and lets it go, whose dialog leaves
#      the screen at once although its process cannot end, a new terminal gets its release,
#      Import .env opens a new chooser, and Ctrl+Q in the alert that says this one stopped
#      responding too ends the application and leaves no window of it on the screen;
#   2. (light) a healthy folder whose .env alone is silent is chosen: the dialog hands it over
#      and goes, the folder's check waits in a worker, and the window, a new terminal and
#      Ctrl+Q answer the same;
#   3. (light) the chooser starts in a home holding a silent share, which its file list waits
#      in: a folder's path typed with the completion popup shown and Return hand the folder
#      over, and the chooser's windows and its popup's keyboard grab go at once although its
#      process cannot end: a new terminal takes typed keys and the import's review the keyboard;
#      a second chooser completes the same folder typed from the home as ~/, beside the share,
#      and hands it over from its completion list; a log-out's SIGTERM then ends the
#      application with the first chooser still in the share.
# The chooser runs under its own process name. The dialog is shot in both colour schemes. A watchdog outside the processes under test ends
# everything once the test's own limit is near, so that the harness never stays in the mount.
#
#   FolderChooserShareSilent.sh BUNDLE FAKE_LOGIND SHOTS SILENT_MOUNT
#
# SILENT_MOUNT is the program hw_silent_fuse_mount. Its setup, in namespaces of its own, and its
# helpers are FirstHourSession.sh's. Skipped (77) where no FUSE file system can be mounted.
set -euo pipefail

# shellcheck source=FirstHourSession.sh
. "$(dirname "$0")/FirstHourSession.sh" "$@"
watchdog_limit=420
# shellcheck source=FolderChooserSession.sh
. "$(dirname "$0")/FolderChooserSession.sh" "$@"
# The keyboard is the application's: its window's, or an alert's of it kept over the window
# (transient for it).
application_has_keyboard() {
  local focused
  focused=$(focused_window)
  [ -n "$focused" ] || return 1
  [ "$focused" = "$window" ] && return 0
  xprop -id "$focused" WM_TRANSIENT_FOR 2>/dev/null | grep -qi "window id # $(printf '0x%x' "$window")\$" &&
    grep -qx "$focused" <<<"$(app_windows)"
}
no_window_left() {
  [ -z "$(app_windows)" ] && ! has_window '^Choose an environment folder$' && ! has_window '^Folder Chooser Not Responding$'
}
window_answers() {
  timeout 90 dbus-send --session --print-reply --reply-timeout=60000 --dest=com.hushwarden.app \
    /com/hushwarden/app com.hushwarden.app.Activate >/dev/null 2>&1
}
# A new xterm's zsh starts with its release: the shell gets past its start (after the password,
# where the application asks it) and the helper says nothing, neither a refusal nor a wait.
terminal_released() {  # name
  need "${1:-}" "a name"
  local out="$HOME/$1.out" err="$HOME/$1.err"
  open_xterm -e sh -c "exec zsh -i -c 'print -r -- started > $out; sleep 600' 2> $err"
  asked() { local w; for w in $(app_windows); do [ "$w" != "$window" ] && prompt_asks "$w" && return 0; done; return 1; }
  started_or_asked() { [ -s "$out" ] || asked; }
  wait_for 90 started_or_asked || fail "$1: the new terminal neither started nor was asked for"
  [ -s "$out" ] || enter_password "$1-password"
  wait_for 60 test -s "$out" || fail "$1: the new terminal's zsh did not get past its start"
  ! grep -q 'hush-warden' "$err" || fail "$1: the helper said: $(cat "$err")"
  shot "$1-released"
  xdotool windowclose "$xterm_window" 2>/dev/null || true
}
# Ctrl+Q ends the application, whatever the chooser is doing: in the window, or in the alert
# over it (the check's wait) where one is up, which has the keyboard then.
quit_by_keys() {  # name
  need "${1:-}" "a name"
  local alert
  if alert=$(other_window); then
    activate "$alert" || fail "$1: the alert over the window did not take the keyboard for Ctrl+Q"
  else
    activate "$window" || fail "$1: the window did not take the keyboard for Ctrl+Q"
  fi
  xdotool key ctrl+q
  wait_for 60 ended "$app_pid" || fail "$1: Ctrl+Q did not end the application"
  wait_for 30 free "$lock_file" || fail "$1: the instance lock is still held"
  wait "$app_pid" 2>/dev/null || true
}
open_chooser() {  # name
  need "${1:-}" "a name"
  activate "$window" || fail "the window did not take the keyboard for the import"
  press_until 695 95 chooser_open || fail "$1: no folder chooser"   # Import .env
  [ -n "$(chooser_pids)" ] || fail "$1: the chooser is not a process of its own"
  chooser=$(window_named '^Choose an environment folder$')
  # Kept above the window by the window manager.
  xprop -id "$chooser" WM_TRANSIENT_FOR | grep -qi "window id # $(printf '0x%x' "$window")\$" ||
    fail "$1: the chooser is not transient for the window: $(xprop -id "$chooser" WM_TRANSIENT_FOR)"
  activate "$chooser" || fail "$1: the folder chooser did not take the keyboard"
  sleep 0.5
  shot "$1-chooser"
}

echo "1. Dark: a path into a silent share typed into the folder chooser"
printf '[General]\nappearance.preference=dark\n' >"$conf"
start_application
wait_for 30 window_drawn || fail "the window drew nothing"
settle
onboarding_installs_zsh_integration
onboarding_approves_xterm
mkdir -p "$HOME/share/dead"
mount_silent dead "$HOME/share/dead" folder
open_chooser dark
xdotool type --delay 10 "$HOME/share/dead/"
wait_for 60 log_has mount-dead "read 1" || fail "dark: the chooser never looked into the silent share"
stuck=$(chooser_pids)
window_answers || fail "dark: the window did not answer while the chooser waited in the share"
stuck_alert() { has_window '^Folder Chooser Not Responding$'; }
activate "$window" || fail "dark: the window did not take the keyboard while the chooser waited"
wait_for 60 stuck_alert || fail "dark: the window never said the chooser stopped responding"
shot dark-chooser-stuck
terminal_released dark-terminal
[ "$(ps -o comm= -p "$stuck")" = hushwarden-pick ] || fail "dark: ps names the chooser $(ps -o comm= -p "$stuck")"
stuck_dialog=$chooser
activate "$(window_named '^Folder Chooser Not Responding$')" || fail "dark: the alert did not take the keyboard"
xdotool key Return   # Close Chooser
# Its dialog goes at once, although the process waits in the share for as long as it answers nothing.
wait_for 2 copy_off_screen "$stuck" "$stuck_dialog" ||
  fail "dark: the stuck chooser's dialog stayed on the screen after Close Chooser: $(copy_windows "$stuck")"
wait_for 30 eval '! stuck_alert' || fail "dark: the alert stayed"
shot dark-chooser-closed
[ "$(chooser_pids)" = "$stuck" ] || fail "dark: the stuck chooser was not left behind as it was"
open_chooser dark-again
again=$(chooser_pids | grep -vx "$stuck" || true)
[ -n "$again" ] || fail "dark: Import .env opened no chooser of its own after Close Chooser"
again_dialog=$chooser
reads=$(grep -c '^read' "$work/mount-dead.log")
xdotool type --delay 10 "$HOME/share/dead/"
wait_for 60 eval '[ "$(grep -c "^read" "$work/mount-dead.log")" -gt "$reads" ]' ||
  fail "dark: the second chooser never looked into the silent share"
# The application's end meets the chooser stuck: Ctrl+Q in the alert that says so, which has
# the keyboard, ends it, as the alert says Quit does not wait for the chooser.
activate "$window" || fail "dark: the window did not take the keyboard while the second chooser waited"
wait_for 60 stuck_alert || fail "dark: the window never said the second chooser stopped responding"
shot dark-again-stuck
activate "$(window_named '^Folder Chooser Not Responding$')" || fail "dark: the second alert did not take the keyboard"
xdotool key ctrl+q
wait_for 60 ended "$app_pid" || fail "dark: Ctrl+Q in the alert did not end the application"
wait "$app_pid" 2>/dev/null || true
wait_for 30 free "$lock_file" || fail "dark: the instance lock is still held"
# Nothing of the application's on the screen: neither chooser, left behind or stuck at the
# end, nor an alert.
wait_for 2 copy_off_screen "$again" "$again_dialog" || fail "dark: the chooser stuck at the end stayed on the screen"
copy_off_screen "$stuck" "$stuck_dialog" || fail "dark: the chooser left behind came back on the screen"
no_window_left || fail "dark: a window of the application is left on the screen after Quit"
shot dark-after-quit
unmount
wait_for 60 none_running ||
  fail "dark: the choosers did not end once the share let them go: $(ps -e -o pid,ppid,stat,wchan:32,comm | grep hushwarden-pick)"

echo "2. Light: a healthy folder whose .env alone is silent, chosen"
printf '[General]\nfirstLaunchOnboarding.completedVersion=1\nappearance.preference=light\n' >"$conf"
mkdir -p "$HOME/share/half"
printf 'HALF_TOKEN=half\n' >"$HOME/share/half/.env"
chmod 0600 "$HOME/share/half/.env"
start_application
wait_for 30 window_drawn || fail "the window drew nothing"
wait_for 30 light_at_corner >/dev/null || fail "the window cannot be read"
settle
page_light=$(light_at_corner)
mount_silent half "$HOME/share/half/.env"
open_chooser light
xdotool type --delay 10 "$HOME/share/half/"
xdotool key Return
wait_for 60 eval '! chooser_open' || fail "light: the chooser did not hand the folder over"
wait_for 60 log_has mount-half "read 1" || fail "light: the folder's check never reached the silent .env"
window_answers || fail "light: the window did not answer while the check waited"
# The keyboard comes back to the application, the chooser gone: to the window, or to the
# check's wait alert where that is up by then, which keeps it as long as it is up (the window
# manager hands the window's activation on to the alert over it, as a person meets it).
xdotool windowactivate "$window" 2>/dev/null && wait_for 30 application_has_keyboard ||
  fail "light: the window did not take the keyboard while the check waited: $(focused_window) has it"
# The check's own word: the wait alert, which names the folder (shot below).
wait_for 60 other_window >/dev/null || fail "light: the window never said the check waits"
# The chooser went, and the window it stood over stays on the screen.
window_shown "$window" || fail "light: the window went from the screen with the chooser"
shot light-check-waits
terminal_released light-terminal
quit_by_keys light
unmount

echo "3. Light: a folder typed into the chooser, which starts in a home holding a silent share"
# The share first: a list in the order the folders were made or in the reverse one, the
# folder typed below is offered all the same.
mkdir -p "$HOME/dead"
mkdir -p "$HOME/web"
printf 'WEB_TOKEN=web\n' >"$HOME/web/.env"
chmod 0600 "$HOME/web/.env"
mount_silent home-dead "$HOME/dead" folder
start_application
wait_for 30 window_drawn || fail "the window drew nothing"
wait_for 30 light_at_corner >/dev/null || fail "the window cannot be read"
settle
page_light=$(light_at_corner)
open_chooser home
copy=$(chooser_pids)
wait_for 60 log_has mount-home-dead "read 1" || fail "home: the chooser never looked into the silent share"
home_dialog=$chooser
xdotool type --delay 10 "$HOME/we"
popup_shown() { [ "$(copy_windows "$copy" | grep -cvx "$home_dialog")" -ge 1 ]; }
wait_for 30 popup_shown || fail "home: the chooser offered no completion"
popup=$(copy_windows "$copy" | grep -vx "$home_dialog" | head -1)
xdotool type --delay 10 "b"
sleep 0.3
window_shown "$popup" || fail "home: the completion popup went before Return"
shot home-completion
xdotool key Return
wait_for 60 sheet_open || fail "home: the import's review did not open"
wait_for 2 copy_off_screen "$copy" "$home_dialog" "$popup" ||
  fail "home: the chooser's windows stayed on the screen after the review opened: $(copy_windows "$copy")"
shot home-review
window_shown "$window" || fail "home: the window went from the screen with the chooser"
[ "$(chooser_pids)" = "$copy" ] || fail "home: the chooser did not stay waiting in the share, which this row is about"
# No grab is left: a new terminal takes what is typed into it.
open_xterm -e sh -c "read -r line && printf '%s\n' \"\$line\" > '$HOME/typed.out'"
in_xterm "typed-through"
wait_for 30 has_line "$HOME/typed.out" typed-through || fail "home: the new terminal did not get the keys typed into it"
xdotool windowclose "$xterm_window" 2>/dev/null || true
# And the review takes the keyboard: Escape closes it.
key_until Escape sheet_closed || fail "home: the review did not take the keyboard"
# The home typed as ~/: the completion reads it (by its entries alone, the silent share among
# them) and the folder picked from its list is the one handed over, which the import takes.
open_chooser home-tilde
tilde_copy=$(chooser_pids | grep -vx "$copy" || true)
[ -n "$tilde_copy" ] || fail "home-tilde: Import .env opened no chooser of its own"
tilde_dialog=$chooser
xdotool type --delay 10 "~/we"
tilde_popup() { [ "$(copy_windows "$tilde_copy" | grep -cvx "$tilde_dialog")" -ge 1 ]; }
wait_for 30 tilde_popup || fail "home-tilde: the chooser offered no completion for ~/we"
shot home-tilde-completion
xdotool key Down Return
wait_for 60 sheet_open || fail "home-tilde: the import's review did not open for the folder picked from the list"
shot home-tilde-review
key_until Escape sheet_closed || fail "home-tilde: the review did not take the keyboard"
# A log-out ends the application as it meets the chooser still in the share.
quit_application
wait_for 30 free "$lock_file" || fail "home: the instance lock is still held"
no_window_left || fail "home: a window of the application is left on the screen after Quit"
unmount
wait_for 60 none_running ||
  fail "home: the chooser did not end once the share let it go: $(ps -e -o pid,ppid,stat,wchan:32,comm | grep hushwarden-pick)"

echo PASSED
