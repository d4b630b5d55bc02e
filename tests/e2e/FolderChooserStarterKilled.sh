#!/usr/bin/env bash
# The application killed (SIGKILL, as a crash, the OOM killer or a log-out's last kill ends it)
# while its folder chooser, a process of its own, waits in a share that stopped answering, on a
# virtual desktop: the chooser cannot end while it waits there, yet within 3 s none of its
# windows is on the screen and it holds no grab, so a new terminal takes typed keys:
#   1. (light) the chooser starts in a home holding a silent share, which its file list waits
#      in, and shows its completion popup, which holds the keyboard;
#   2. (dark) a path into the silent share typed into the chooser, whose window's thread then
#      waits there, started by a new start of the application beside the chooser the first row
#      left waiting: the new start's window takes the keyboard;
#   3. (dark) the chooser started on its own, by a starter that never ends its display
#      connection for it, hands a folder over with its completion popup shown: its windows and
#      grabs go as it answers, although it stays in the share.
# A watchdog outside the processes under test ends everything once the test's own limit is
# near, so that the harness never stays in the mount.
#
#   FolderChooserStarterKilled.sh BUNDLE FAKE_LOGIND SHOTS SILENT_MOUNT
#
# SILENT_MOUNT is the program hw_silent_fuse_mount. Its setup, in namespaces of its own, and its
# helpers are FirstHourSession.sh's. Skipped (77) where no FUSE file system can be mounted.
set -euo pipefail

# shellcheck source=FirstHourSession.sh
. "$(dirname "$0")/FirstHourSession.sh" "$@"
watchdog_limit=260
# shellcheck source=FolderChooserSession.sh
. "$(dirname "$0")/FolderChooserSession.sh" "$@"
# The chooser processes that were not among those given (a list, a line each).
new_choosers() { comm -13 <(sort <<<"${1:-}") <(chooser_pids | sort); }
open_chooser() {  # name
  need "${1:-}" "a name"
  activate "$window" || fail "$1: the window did not take the keyboard for the import"
  local before
  before=$(chooser_pids)
  press_until 695 95 chooser_open || fail "$1: no folder chooser"   # Import .env
  copy=$(new_choosers "$before")
  [ -n "$copy" ] || fail "$1: the chooser is not a process of its own"
  chooser=$(window_named '^Choose an environment folder$')
  activate "$chooser" || fail "$1: the folder chooser did not take the keyboard"
}
# SIGKILL, then the chooser's hold on the display gone within 3 s although its process stays
# in the share, and a new terminal takes what is typed into it.
kill_application() {  # name window...
  need "${1:-}" "a name"
  local name=$1
  shift
  kill -KILL "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  wait_for 3 copy_off_screen "$copy" "$@" ||
    fail "$name: the chooser's windows stayed on the screen after the application was killed: $(copy_windows "$copy")"
  shot "$name-killed"
  [ -n "$(chooser_pids | grep -xF "$copy")" ] ||
    fail "$name: the chooser did not stay waiting in the share, which this row is about"
  open_xterm -e sh -c "read -r line && printf '%s\n' \"\$line\" > '$HOME/$name.out'"
  in_xterm "typed-after-$name"
  wait_for 30 has_line "$HOME/$name.out" "typed-after-$name" ||
    fail "$name: the new terminal did not get the keys typed into it"
  xdotool windowclose "$xterm_window" 2>/dev/null || true
}

mkdir -p "$HOME/dead" "$HOME/web"
mount_silent home-dead "$HOME/dead" folder

echo "1. Light: the completion popup beside a silent share in the home"
printf '[General]\nfirstLaunchOnboarding.completedVersion=1\nappearance.preference=light\n' >"$conf"
start_application
wait_for 30 window_drawn || fail "the window drew nothing"
settle
open_chooser popup
wait_for 60 log_has mount-home-dead "read 1" || fail "popup: the chooser never looked into the silent share"
xdotool type --delay 10 "$HOME/we"
popup_shown() { [ "$(copy_windows "$copy" | grep -cvx "$chooser")" -ge 1 ]; }
wait_for 30 popup_shown || fail "popup: the chooser offered no completion"
popup=$(copy_windows "$copy" | grep -vx "$chooser" | head -1)
shot popup-completion
kill_application popup "$chooser" "$popup"

echo "2. Dark: a path into the silent share typed, after a new start"
printf '[General]\nfirstLaunchOnboarding.completedVersion=1\nappearance.preference=dark\n' >"$conf"
wait_for 30 free "$lock_file" || fail "typed: the killed application's instance lock is still held"
start_application
wait_for 30 window_drawn || fail "the window drew nothing"
settle
# The chooser the first row left in the share keeps no keyboard from the new start's window.
activate "$window" || fail "typed: the new start's window did not take the keyboard"
reads=$(grep -c '^read' "$work/mount-home-dead.log")
open_chooser typed
xdotool type --delay 10 "$HOME/dead/"
wait_for 60 eval '[ "$(grep -c "^read" "$work/mount-home-dead.log")" -gt "$reads" ]' ||
  fail "typed: the chooser never looked into the silent share"
sleep 0.5
shot typed-waits
kill_application typed "$chooser"

echo "3. The chooser on its own hands a folder over beside the silent share"
# Started as the application starts it, by a starter that asks nothing of the display: the
# chooser takes its windows and grabs off the display itself as it answers.
before=$(chooser_pids)
( exec -a hushwarden-pick "$app" "Choose an environment folder" Choose "$HOME" "" "0,0,0,0;dark,0,0,0,#0a84ff," \
    3>"$work/own.answer" ) &
wait_for 60 chooser_open || fail "own: no folder chooser"
copy=$(new_choosers "$before")
[ -n "$copy" ] || fail "own: the chooser is not a process of its own"
chooser=$(window_named '^Choose an environment folder$')
activate "$chooser" || fail "own: the folder chooser did not take the keyboard"
# Its list waits in the share (behind the looks of the choosers before it, whose server
# has read them: no new look reaches the server), as it stays there below shows.
xdotool type --delay 10 "$HOME/we"
wait_for 30 popup_shown || fail "own: the chooser offered no completion"
popup=$(copy_windows "$copy" | grep -vx "$chooser" | head -1)
xdotool type --delay 10 "b"
shot own-completion
xdotool key Return
answered() { tr '\0' '\n' <"$work/own.answer" | grep -q -- "C$HOME/web\$"; }
wait_for 30 answered || fail "own: the chooser did not hand the folder over: $(tr '\0' '|' <"$work/own.answer")"
wait_for 3 copy_off_screen "$copy" "$chooser" "$popup" ||
  fail "own: the chooser's windows stayed on the screen after its answer: $(copy_windows "$copy")"
[ -n "$(chooser_pids | grep -xF "$copy")" ] || fail "own: the chooser did not stay waiting in the share"
open_xterm -e sh -c "read -r line && printf '%s\n' \"\$line\" > '$HOME/own.out'"
in_xterm "typed-after-own"
wait_for 30 has_line "$HOME/own.out" "typed-after-own" || fail "own: the new terminal did not get the keys typed into it"
xdotool windowclose "$xterm_window" 2>/dev/null || true
unmount
wait_for 60 none_running ||
  fail "the choosers did not end once the share let them go: $(ps -e -o pid,ppid,stat,wchan:32,comm | grep hushwarden-pick)"

echo PASSED
