#!/usr/bin/env bash
# An import whose planning waits for good on a share whose server went away, and the person
# quits, on a virtual desktop: the project's .env is a silent FUSE mount, so choosing the
# folder passes (its names are read from the folder itself) and the planning, which opens the
# file, never comes back. Quit from the tray while "Waiting for ~/share/project" is up, Cancel
# on that alert and then Ctrl+Q in the window, and SIGTERM as at a log-out: each time the
# instance lock is free and the sockets gone right after, and the program ends with the
# orderly end's status: the planning waits in a worker process of its own, which the kernel
# holds in the mount and which holds nothing of the application's, and a new start goes on.
# Once the mount is gone that worker ends too.
# Screenshots go under SHOTS.
#
#   QuitWhileImportWaits.sh BUNDLE FAKE_LOGIND SHOTS SILENT_MOUNT
#
# SILENT_MOUNT is the program hw_silent_fuse_mount. Its setup, in namespaces of its own, and
# its helpers are FirstHourSession.sh's. Skipped (77) where no FUSE file system can be mounted.
set -euo pipefail

# The tray comes up after the application, as a panel can at a login: its icon must still
# show there, for the first row's Quit.
tray_comes_later=1
# shellcheck source=FirstHourSession.sh
. "$(dirname "$0")/FirstHourSession.sh" "$@"
silent_mount=$4

# A person who set up earlier: no onboarding in the way.
mkdir -p "$HOME/.config/Hushwarden" "$HOME/share/project"
printf '[General]\nfirstLaunchOnboarding.completedVersion=1\n' >"$HOME/.config/Hushwarden/Hushwarden.conf"
env_file=$HOME/share/project/.env
: >"$env_file"
chmod 0600 "$env_file"
lock_file=$support/.application-instance.lock

# A test that fails midway lets whatever waits in the mount go.
trap unmount EXIT

# Whether a new start could take the lock now: a non-blocking exclusive flock succeeds.
lock_free() { flock -x -n "$lock_file" true; }
no_sockets() { [ -z "$(find "$support" -type s 2>/dev/null)" ]; }
picker_open() { has_window '^Choose an environment folder$'; }
shown_windows() { search_shown --class '.' | wc -l; }
more_windows_than() { need "${1:-}" "a count of windows"; [ "$(shown_windows)" -gt "$1" ]; }
# The application's icon, docked in the tray along the screen's top edge. (It carries the
# application's class, not its name.)
tray_icon_shown() {
  local shown
  for shown in $(search_shown --class '^Hushwarden$'); do
    xdotool getwindowgeometry "$shown" | grep -Eq 'Position: [0-9]+,([0-9]|1[0-9]|2[0-3]) ' && return 0
  done
  return 1
}

# Mounts the silent file system over the project's .env, starts the application and imports
# ~/share/project by the picker, up to the planning held in the mount and the alert that says so.
stuck_import() {  # row
  need "${1:-}" "a row"
  mount_silent "$1" "$env_file"
  start_application
  wait_for 30 window_drawn || fail "the window drew nothing"
  activate "$window" || fail "the window did not take the keyboard for the import"
  press_until 695 95 picker_open || fail "no folder picker"   # Import .env
  activate "$(window_named '^Choose an environment folder$')" || fail "the folder picker did not take the keyboard"
  xdotool type --delay 10 "$HOME/share/project"
  xdotool key Return
  wait_for 30 log_has "mount-$1" "read 1" || fail "the import's planning never reached the mount"
  # After the folder has not answered for a while (3 s).
  wait_for 30 other_window >/dev/null || fail "no alert says what the import waits for"
  sleep 0.5
  shot "$1-waiting"
}

# The application's threads: each one's id, state and where it waits in the kernel.
threads() {
  local task
  for task in "/proc/$app_pid/task/"*; do
    echo "${task##*/} $(sed 's/.*) //' "$task/stat" 2>/dev/null | cut -d' ' -f1) $(cat "$task/wchan" 2>/dev/null)"
  done
}
# The folder workers left (started as hush-warden-folder-worker), with their states.
workers() {
  local process
  for process in /proc/[0-9]*; do
    [ "$(tr -d '\0' <"$process/cmdline" 2>/dev/null)" = hush-warden-folder-worker ] || continue
    echo "${process##*/} $(sed 's/.*) //' "$process/stat" 2>/dev/null | cut -d' ' -f1)"
  done
}
# A worker waits in the mount, where the kernel holds it.
worker_held() { workers | grep -q ' D$'; }
no_worker_left() { [ -z "$(workers | grep -v ' Z$')" ]; }

# Right after the person quits: the lock free and no socket left, and the program ended in
# order, while the planning's worker still waits in the mount. A new start goes on.
judge_end() {  # row
  need "${1:-}" "a row"
  wait_for 30 lock_free || fail "$1: a new start would still find the lock held"
  wait_for 30 no_sockets || fail "$1: sockets left: $(find "$support" -type s)"
  wait_for 30 ended "$app_pid" || fail "$1: the application did not end; its threads: $(threads | tr '\n' ';')"
  local status=0
  wait "$app_pid" || status=$?
  [ "$status" = 0 ] || fail "$1: the application ended with status $status, not in order"
  worker_held || fail "$1: no folder worker waits in the mount: $(workers | tr '\n' ';')"
  echo "   $1: the lock is free, the sockets are gone, the application ended, and only its worker waits in the mount"
}
# A new start goes on at once; then it quits as usual.
new_start_proceeds() {  # row
  need "${1:-}" "a row"
  "$app" >"$work/app-$1-again.log" 2>&1 &
  app_pid=$!
  wait_for 60 log_has "app-$1-again" "(listening)" ||
    fail "$1: a new start did not go on: $(cat "$work/app-$1-again.log")"
  quit_application
}
# Once the mount goes, the worker held there ends too.
let_go() {  # row
  need "${1:-}" "a row"
  unmount
  wait_for 30 no_worker_left || fail "$1: a folder worker was left once the mount went: $(workers | tr '\n' ';')"
}

echo "1. Quit from the tray while the import waits"
stuck_import tray
start_tray
wait_for 30 tray_icon_shown || fail "the application's icon never showed in a tray that came after it"
before=$(shown_windows)
xdotool mousemove 1267 10 click 1   # the tray icon, top right
wait_for 30 more_windows_than "$before" || fail "the tray menu did not open"
xdotool key Up Return               # the last entry: Quit Hushwarden
judge_end tray
new_start_proceeds tray
let_go tray

echo "2. Cancel on the alert ends the wait; Ctrl+Q in the window then frees the lock"
stuck_import keyboard
activate "$(other_window)" || fail "the alert did not take the keyboard"
xdotool key Escape                  # Cancel
wait_for 30 prompt_gone || fail "Cancel did not end the wait"
activate "$window" || fail "the window did not take the keyboard back"
sleep 0.5
shot keyboard-cancelled
xdotool key ctrl+q
judge_end keyboard
let_go keyboard

echo "3. SIGTERM, as at a log-out, while the import waits"
stuck_import signal
kill -TERM "$app_pid"
judge_end signal
new_start_proceeds signal
let_go signal

echo PASSED
