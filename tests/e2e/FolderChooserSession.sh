# Sourced by the folder chooser's desktop tests after FirstHourSession.sh, with WATCHDOG_LIMIT
# (seconds) set: the silent mount's program from their fourth argument, a watchdog that ends
# every process of the test's namespace once the limit is over (a process left waiting in a
# share would otherwise hold the test for good), and the looks at the chooser's processes
# and windows both tests take.
silent_mount=$4

need "${watchdog_limit:-}" "a watchdog limit"
(
  sleep "$watchdog_limit"
  echo "FAILED: the watchdog ended the test after ${watchdog_limit}s" >&2
  kill -KILL -1 2>/dev/null
) &
watchdog=$!
trap 'unmount; kill "$watchdog" 2>/dev/null || true' EXIT

conf=$HOME/.config/Hushwarden/Hushwarden.conf
mkdir -p "$HOME/.config/Hushwarden"
lock_file=$support/.application-instance.lock
free() { need "${1:-}" "a lock file"; flock -x -n "$1" true; }
chooser_open() { has_window '^Choose an environment folder$'; }
# By the process name that ps -e, top and pgrep -x show.
chooser_pids() { pgrep -x hushwarden-pick || true; }
# Those whose program still runs: one that is ending (its memory, and with it its command
# line, already let go) or ended but for a thread in the share stays in the table under its
# name for a while, without its command line.
running_chooser_pids() { pgrep -f '^hushwarden-pick' || true; }
# Looked at anew at each turn of a wait, not once as the wait starts.
none_running() { [ -z "$(running_chooser_pids)" ]; }
# The windows of a chooser's process, dialog and popups alike, that are on the screen.
copy_windows() { need "${1:-}" "a process"; search_shown --pid "$1"; }
# None of the chooser's windows, nor any seen of it before (WINDOW...), is on the screen.
copy_off_screen() {  # pid [window]...
  need "${1:-}" "a process"
  local pid=$1 w
  shift
  [ -z "$(copy_windows "$pid")" ] || return 1
  for w in "$@"; do ! window_shown "$w" || return 1; done
}
