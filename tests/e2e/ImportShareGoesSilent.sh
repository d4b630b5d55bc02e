#!/usr/bin/env bash
# A share that stops answering in the middle of an import, on a virtual desktop, and the ends a
# person or the desktop then makes. Each project's .env is read for the review while the share
# answers; then a silent FUSE mount goes over one of its files, as when the share's server goes
# away:
#   1. over the .env between the review and the password: the import's check at the commit
#      waits in a folder worker of its own, and the window goes on answering meanwhile (a call
#      to it on the session bus, served by its main thread, is answered); Ctrl+Q ends it;
#   2. the same, and the application is killed (SIGKILL);
#   3. over the .env.warden the import's clean-up writes: SIGTERM, as at a log-out, while the
#      clean-up waits there.
# After each end the instance lock, both store locks and the activity log's writer lock are
# free, the bus name was let go no later than the instance lock, and a new start takes the bus
# name and records activity: an import of the same project, once the share answers again,
# goes through (it needs the activity log; and it would be refused had the import that waited
# stored its names). After the kill, whose import's start is in the log without its end, the
# log is first unlocked and verified, as after any crash.
# A watchdog outside the processes under test ends everything once the test's own limit is
# near, so that the harness never stays behind in the mount. Screenshots go under SHOTS.
#
#   ImportShareGoesSilent.sh BUNDLE FAKE_LOGIND SHOTS SILENT_MOUNT
#
# SILENT_MOUNT is the program hw_silent_fuse_mount. Its setup, in namespaces of its own, and
# its helpers are FirstHourSession.sh's. Skipped (77) where no FUSE file system can be mounted.
set -euo pipefail

# shellcheck source=FirstHourSession.sh
. "$(dirname "$0")/FirstHourSession.sh" "$@"
silent_mount=$4

# The watchdog: a process of its own, which nothing the test waits for can hold. Before ctest's
# limit (600 s) it ends every process of the test's namespace but the namespace's first, the
# mount's server among them, which lets whatever waits in the mount go, and the test fails.
watchdog_limit=540
(
  sleep "$watchdog_limit"
  echo "FAILED: the watchdog ended the test after ${watchdog_limit}s" >&2
  kill -KILL -1 2>/dev/null
) &
watchdog=$!

mkdir -p "$HOME/.config/Hushwarden"
printf '[General]\nfirstLaunchOnboarding.completedVersion=1\n' >"$HOME/.config/Hushwarden/Hushwarden.conf"
lock_file=$support/.application-instance.lock

# A test that fails midway lets whatever waits in the mount go, and the watchdog goes.
trap 'unmount; kill "$watchdog" 2>/dev/null || true' EXIT

free() { need "${1:-}" "a lock file"; flock -x -n "$1" true; }
# The locks a new start needs: the instance lock, the stores' (secret-catalog.lock and
# approved-terminals.lock) and the activity log's writer lock, each found where it lies.
store_locks() { find "$support" \( -name secret-catalog.lock -o -name approved-terminals.lock \) -type f 2>/dev/null; }
writer_lock() { find "$support" -path '*/Audit/.writer.lock' -type f 2>/dev/null; }
bus_name_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:com.hushwarden.app 2>/dev/null | grep -q 'boolean true'
}
# The application's threads left, each with its name, state and kernel stack.
threads() {
  local task
  for task in "/proc/$app_pid/task/"*; do
    [ -d "$task" ] || continue
    echo "${task##*/} $(cat "$task/comm" 2>/dev/null) $(sed 's/.*) //' "$task/stat" 2>/dev/null | cut -d' ' -f1)"
    head -n 12 "$task/stack" 2>/dev/null | sed 's/^/      /'
  done
}
picker_open() { has_window '^Choose an environment folder$'; }
confirmation() { has_window '^Confirm Import$'; }

# A project under ~/share with two names of its own, read by the review while the share answers.
make_project() {  # row
  need "${1:-}" "a row"
  local upper
  upper=$(echo "$1" | tr '[:lower:]' '[:upper:]')
  mkdir -p "$HOME/share/$1"
  printf '%s_TOKEN=token-%s\n%s_URL=https://%s.example\n' "$upper" "$1" "$upper" "$1" >"$HOME/share/$1/.env"
  chmod 0600 "$HOME/share/$1/.env"
}
# Import .env, the folder typed into the picker, up to the review on screen.
open_review() {  # row
  need "${1:-}" "a row"
  activate "$window" || fail "the window did not take the keyboard for the import"
  press_until 695 95 picker_open || fail "no folder picker"   # Import .env
  activate "$(window_named '^Choose an environment folder$')" || fail "the folder picker did not take the keyboard"
  xdotool type --delay 10 "$HOME/share/$1"
  xdotool key Return
  wait_for 30 sheet_open || fail "no import review for ~/share/$1"
  sleep 0.5
  shot "$1-review"
}
# Return on the review asks once more; the person moves to "Import and Delete Files" and presses it.
confirm_import() {
  key_until Return confirmation || fail "no confirmation"
  activate "$(window_named '^Confirm Import$')" || fail "the import's confirmation did not take the keyboard"
  xdotool key Tab space
}
# The share goes silent: the mount over FILE of the project, which the review has read.
share_goes_silent() {  # row file
  need "${2:-}" "a row and a file"
  mount_silent "$1" "$HOME/share/$1/$2"
}
# Up to the password taken, with the share gone silent over FILE after the review, and a folder
# worker waiting in it.
import_waits_in_share() {  # row file
  need "${2:-}" "a row and a file"
  make_project "$1"
  start_application
  wait_for 30 window_drawn || fail "the window drew nothing"
  wait_for 30 light_at_corner >/dev/null || fail "the window cannot be read"
  settle
  page_light=$(light_at_corner)
  open_review "$1"
  share_goes_silent "$1" "$2"
  touch "$work/$1-before-commit"
  confirm_import
  enter_password "$1-password"
  wait_for 60 log_has "mount-$1" "read 1" || fail "$1: the import never reached the silent $2"
  shot "$1-waiting"
}
# The window's main thread answers: the bus's call to it is served there.
window_answers() {
  timeout 90 dbus-send --session --print-reply --reply-timeout=60000 --dest=com.hushwarden.app \
    /com/hushwarden/app com.hushwarden.app.Activate >/dev/null 2>&1
}

# Right after the end: the bus name went no later than the instance lock, then the store locks
# and the writer lock are free and the program has ended.
judge_end() {  # row
  need "${1:-}" "a row"
  wait_for 60 free "$lock_file" || fail "$1: a new start would still find the instance lock held"
  ! bus_name_owned || fail "$1: the instance lock is free but the bus name is still held"
  local lock
  for lock in $(store_locks) $(writer_lock); do
    wait_for 60 free "$lock" || fail "$1: ${lock#"$support"/} is still held; the application's threads: $(threads)"
  done
  [ -n "$(writer_lock)" ] || fail "$1: no activity log's writer lock was found"
  [ "$(store_locks | wc -l)" = 2 ] || fail "$1: the store locks are not both there: $(store_locks | tr '\n' ' ')"
  wait_for 60 ended "$app_pid" || fail "$1: the application did not end"
  wait "$app_pid" 2>/dev/null || true
  echo "   $1: the bus name and every lock are free and the application ended"
}
# An operation cut off by a kill leaves its start in the log without its end: the log asks to
# be unlocked and verified, with the password, before the next change, as after any crash.
unlock_activity() {  # row
  need "${1:-}" "a row"
  activate "$window" || fail "the window did not take the keyboard for the activity page"
  click 244 32    # Activity
  settle
  shot "$1-activity-locked"
  prompt_shown() { other_window >/dev/null; }
  press_until 386 359 prompt_shown || fail "$1: no prompt for the activity"   # Unlock Activity
  enter_password "$1-activity-password"
  settle
  shot "$1-activity"
  click 92 32     # Warden
  settle
}
# The share answers again; a new start takes the bus name and imports the same project, which
# needs the activity log. Then it ends as at a log-out.
next_start_records() {  # row [unlock]
  need "${1:-}" "a row"
  unmount
  start_application
  grep -q 'session bus name is not available' "$work/app.log" && fail "$1: the new start did not get the bus name"
  bus_name_owned || fail "$1: the new start does not own the bus name"
  wait_for 30 window_drawn || fail "the window drew nothing"
  [ "${2:-}" = unlock ] && unlock_activity "$1"
  open_review "$1"
  confirm_import
  enter_password "$1-again-password"
  wait_for 60 test ! -e "$HOME/share/$1/.env" || fail "$1: the new start's import did not go through"
  wait_for 30 other_window >/dev/null || fail "$1: no result of the new start's import"
  shot "$1-again-imported"
  quit_application
}

echo "1. The share goes silent between the review and the password; Ctrl+Q while the check waits"
import_waits_in_share keys .env
window_answers || fail "keys: the window did not answer while the import's check waited"
shot keys-answered
# An alert of the application's closed with Return, pressed again while it stays; it fails once
# the alert has outlasted every press. Another alert may come after it: the caller answers that
# one in turn, so what is waited for is this alert's end, not that no other window is up.
close_alert() {  # window
  need "${1:-}" "an alert"
  local alert=$1 press
  alert_gone() { ! window_shown "$alert"; }
  for press in 1 2 3; do
    alert_gone && return 0
    activate "$alert" && xdotool key Return
    wait_for 15 alert_gone && return 0
    echo "   the alert did not close on Return: pressing it again"
  done
  return 1
}
# Ctrl+Q in the window; an alert that came meanwhile (the check's refusal) is closed first.
ctrl_q_until_free() {
  local attempt alert
  for attempt in 1 2 3 4 5 6; do
    if alert=$(other_window); then
      close_alert "$alert" || { echo "   an alert of the application did not close: $(xdotool getwindowname "$alert" 2>/dev/null)"; return 1; }
    fi
    activate "$window" || { free "$lock_file" && return 0; continue; }
    xdotool key ctrl+q
    wait_for 15 free "$lock_file" && return 0
    echo "   Ctrl+Q did not end the application yet: pressing it again"
  done
  return 1
}
ctrl_q_until_free || fail "keys: Ctrl+Q did not end the application"
judge_end keys
[ ! -e "$HOME/share/keys/.env.warden" ] || fail "keys: the import that waited wrote a .env.warden"
next_start_records keys

echo "2. The same, and the application is killed"
import_waits_in_share killed .env
window_answers || fail "killed: the window did not answer while the import's check waited"
kill -KILL "$app_pid"
judge_end killed
next_start_records killed unlock

echo "3. SIGTERM while the import's clean-up writes .env.warden in the silent share"
mkdir -p "$HOME/share/cleanup"
: >"$HOME/share/cleanup/.env.warden"
import_waits_in_share cleanup .env.warden
# What waits is the clean-up: the store has committed the names since the password.
store_written() {
  [ -n "$(find "$support" -type f -newer "$work/cleanup-before-commit" -not -path '*/Audit/*' -not -name '*.lock')" ]
}
store_written || fail "cleanup: the store committed nothing before the wait in .env.warden"
kill -TERM "$app_pid"
judge_end cleanup
# The names are stored: the new start imports another project, which needs the activity log.
unmount
make_project after
start_application
bus_name_owned || fail "cleanup: the new start does not own the bus name"
wait_for 30 window_drawn || fail "the window drew nothing"
open_review after
confirm_import
enter_password after-password
wait_for 60 test ! -e "$HOME/share/after/.env" || fail "cleanup: the new start's import did not go through"
shot after-imported
quit_application

echo PASSED
