#!/usr/bin/env bash
# The sealed application as a user runs it: real processes on a virtual display (Xvfb
# with openbox), a private session bus and a temporary home. The programs find their home
# in the account database, never in $HOME, so the test runs in mount and process namespaces
# of its own with a temporary folder mounted over that home.
#
#   ShellEndToEnd.sh BUNDLE [FAKE_LOGIND [HOLD_MAIN_THREAD]]
#
# With FAKE_LOGIND, a system bus of the namespace's own (a tmpfs over /run/dbus) carries a
# logind that reports an unlocked graphical session, so the local agent starts; without it
# the session counts as locked and the agent stays off. HOLD_MAIN_THREAD (the program
# hw_shell_hold_main_thread) stops the application's main thread for the last step.
#
# Exits 77 (skipped) when the machine lacks what it needs.
set -euo pipefail

# Qt's X11 platform reads its keyboard map through libxkbcommon, whose strndup over a
# length-bounded buffer strict string checks take for an overflow; the application's own
# strings keep every other check.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0"

bundle=$1
app=$bundle/Contents/bin/Hushwarden
helper=$bundle/Contents/Helpers/hush-warden-shell-helper
fake_logind=${2:-}
hold_main_thread=${3:-}

skip() { echo "SKIPPED: $*"; exit 77; }

if [ "${HW_E2E_STAGE:-}" = "" ]; then
  for tool in Xvfb dbus-run-session xdotool unshare; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  [ -x "$app" ] || skip "no application in $bundle"
  home=$(getent passwd "$(id -u)" | cut -d: -f6)
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -m 0700 "$work/home" "$work/run"
  # A new mount namespace (as root, or in a user namespace of our own when allowed), the
  # temporary home mounted over the account's.
  # A process namespace too, so other copies on this machine are neither seen nor counted.
  namespace=(unshare --mount --pid --fork --mount-proc)
  [ "$(id -u)" -eq 0 ] || namespace+=(--map-current-user)
  "${namespace[@]}" true 2>/dev/null || skip "no mount namespace here"
  export HW_E2E_STAGE=namespace HW_E2E_HOME="$home" HW_E2E_WORK="$work"
  "${namespace[@]}" bash "$0" "$@"
  exit $?
fi

if [ "$HW_E2E_STAGE" = namespace ]; then
  # shellcheck source=../../../tests/e2e/VirtualDesktop.sh
  . "$(dirname "$0")/../../../tests/e2e/VirtualDesktop.sh"
  use_private_home
  start_virtual_display
  logind=
  sysbus=
  if [ -n "$fake_logind" ] && start_private_logind "$fake_logind"; then
    export HW_E2E_UNLOCKED=1
  fi
  wm=
  if command -v openbox >/dev/null; then openbox >"$HW_E2E_WORK/openbox.log" 2>&1 & wm=$!; fi
  status=0
  HW_E2E_STAGE=session dbus-run-session -- bash "$0" "$@" || status=$?
  [ -n "$wm" ] && kill "$wm" 2>/dev/null || true
  [ -n "$logind" ] && kill "$logind" 2>/dev/null || true
  [ -n "$sysbus" ] && kill "$sysbus" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  exit $status
fi

# ---- Inside the session ----
work=$HW_E2E_WORK
support="$HOME/Library/Application Support/Hushwarden"
fail() {
  echo "FAILED: $*"
  for log in "$work"/*.log; do echo "--- $log"; cat "$log"; done
  echo "--- windows"
  for window in $(xdotool search --onlyvisible --name . 2>/dev/null); do
    echo "$window $(xdotool getwindowpid "$window" 2>/dev/null) $(xdotool getwindowname "$window" 2>/dev/null)"
  done
  echo "--- processes"
  ps -eo pid,stat,etime,wchan:24,args 2>&1 || true
  exit 1
}
wait_for() {  # seconds, then a command
  local limit=$1; shift
  local deadline=$((SECONDS + limit))
  until "$@"; do [ $SECONDS -lt $deadline ] || return 1; sleep 0.05; done
}
log_has() { grep -q -- "$2" "$work/$1.log" 2>/dev/null; }
# hush-warden list, as a person runs it: its status in tool_status, what it said in
# $work/tool-NAME.log.
run_tool_list() {
  set +e
  "$tool" list >"$work/tool-$1.out" 2>"$work/tool-$1.log"
  tool_status=$?
  set -e
}
visible_window() { xdotool search --onlyvisible --name '^Hushwarden$' >/dev/null 2>&1; }
sockets() { find "$HOME" -type s 2>/dev/null; }
ended() { ! kill -0 "$1" 2>/dev/null; }
# A copy whose main thread answers ends SIGTERM in order, with status 0: the signal's own
# status (143) is the end its grace forces on a main thread that never answers (step 6),
# and here would mean that the orderly end did not happen or did not finish. The orderly
# end takes well under a second here; the grace is three seconds.
ended_in_order() {
  local status=0
  wait "$1" || status=$?
  [ "$status" = 0 ] || fail "$2 ended with status $status, not in order"
}

# The support root's real location, whatever the layout calls it.
support_sockets() { sockets | grep -c . || true; }

echo "1. A starts, claims the bus name, registers itself and shows its window"
# Started with core files allowed as far as this shell may allow them (root may raise the
# hard limit too), so a limit of 0 is A's. Where even that leaves 0, A's limit says nothing
# of A: the check cannot judge, and the test ends as skipped rather than passed.
allow_core_files() {
  ulimit -H -c unlimited 2>/dev/null || true
  ulimit -S -c "$(ulimit -H -c)" 2>/dev/null || true
}
core_given=$(allow_core_files; ulimit -S -c)
(allow_core_files; exec "$app") >"$work/a.log" 2>&1 &
a=$!
wait_for 30 log_has a "instance: running" || fail "A did not start"
wait_for 20 visible_window || fail "A shows no window"
# Released values pass through A: a crash of it writes no core file, and nothing it starts
# may raise the limit again.
core_limit=$(awk '/^Max core file size/ { print $5, $6 }' "/proc/$a/limits")
unjudged=
if [ "$core_given" = 0 ]; then
  unjudged="core files are forbidden to this test already (hard limit 0): A's own limit was not checked"
  echo "   $unjudged"
else
  [ "$core_limit" = "0 0" ] || fail "A's core file size limit is \"$core_limit\", not 0 (started with $core_given)"
fi
wait_for 30 log_has a "status: " || fail "A reported no agent status"
service="$HOME/.local/share/dbus-1/services/com.hushwarden.app.service"
desktop="$HOME/.local/share/applications/com.hushwarden.app.desktop"
grep -qx "Exec=\"$app\" --background" "$service" || fail "service file: $(cat "$service" 2>&1)"
grep -q "^Exec=.*Hushwarden.* --background" "$desktop" || fail "desktop entry: $(cat "$desktop" 2>&1)"
dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetNameOwner string:com.hushwarden.app >/dev/null || fail "the bus name is not owned"
if [ -n "${HW_E2E_UNLOCKED:-}" ]; then
  wait_for 60 log_has a "(listening)" || fail "A's agent did not start"
fi
echo "   A: $(grep 'status: ' "$work/a.log" | tail -1)"
a_sockets=$(support_sockets)
echo "   sockets while A runs: $a_sockets"
if [ -n "${HW_E2E_UNLOCKED:-}" ]; then [ "$a_sockets" = 2 ] || fail "A listens on $a_sockets sockets"; fi

echo "2. A second launch B waits and brings A's window forward"
# Every window of that name, until none comes back: at a first launch the model asks for
# its onboarding page, and on a loaded machine that focus request can land after the first
# minimize and bring the window back.
gone=
for _ in 1 2 3 4 5 6; do
  for window in $(xdotool search --onlyvisible --name '^Hushwarden$'); do
    xdotool windowminimize --sync "$window" 2>/dev/null || xdotool windowunmap --sync "$window"
  done
  sleep 1
  visible_window || { gone=1; break; }
done
[ -n "$gone" ] || fail "A's window did not go away"
"$app" >"$work/b.log" 2>&1 &
b=$!
wait_for 30 log_has b "instance: waiting" || fail "B did not wait"
wait_for 10 visible_window || fail "A's window did not come forward"
sleep 1
log_has b "instance: running" && fail "B took over while A runs"
kill -0 "$a" || fail "A ended"

echo "2b. A third launch C, with the support folder missing, shows the same alert and waits"
# A copy that must wait may not make the folder its stores would live in: it shows the
# alert instead of failing on the missing folder. A keeps the folder open while it is away.
share="$HOME/.local/share"
mv "$share/Hushwarden" "$share/Hushwarden.away"
"$app" >"$work/c.log" 2>&1 &
c=$!
wait_for 30 log_has c "instance: waiting" || fail "C did not wait"
# B shows the same alert: only one of C's own windows counts.
c_alert() {
  xdotool search --all --onlyvisible --pid "$c" --name '^Another Hushwarden copy is already running$' \
    >/dev/null 2>&1
}
wait_for 20 c_alert || fail "C shows no already-running alert"
# Not yet reaped, an ended C would still answer kill -0.
grep -q '^[0-9]* ([^)]*) [^Z]' "/proc/$c/stat" 2>/dev/null || fail "C ended"
log_has c "folder is missing" && fail "C failed on the missing folder"
[ ! -e "$share/Hushwarden" ] || fail "C made the support folder while it waits"
kill -TERM "$c"
wait_for 10 ended "$c" || fail "C did not end"
ended_in_order "$c" C
mv "$share/Hushwarden.away" "$share/Hushwarden"

echo "3. SIGTERM to A: B takes over"
kill -TERM "$a"
started=$(date +%s%N)
wait_for 10 log_has b "instance: running" || fail "B did not take over"
took=$((($(date +%s%N) - started) / 1000000))
echo "   B took over ${took} ms after SIGTERM to A"
wait_for 10 ended "$a" || fail "A did not end"
ended_in_order "$a" A
echo "   A itself ended within $((($(date +%s%N) - started) / 1000000)) ms"

echo "4. SIGTERM to B removes its socket files"
wait_for 30 log_has b "status: " || fail "B reported no agent status"
if [ -n "${HW_E2E_UNLOCKED:-}" ]; then
  wait_for 60 log_has b "(listening)" || fail "B's agent did not start"
fi
b_sockets=$(support_sockets)
kill -TERM "$b"
wait_for 10 ended "$b" || fail "B did not end"
ended_in_order "$b" B
[ "$(support_sockets)" = 0 ] || fail "sockets left: $(sockets)"
echo "   sockets while B ran: $b_sockets, after SIGTERM: 0"

echo "4b. Another program holds the lock: the tool starts no copy, a copy names the program and takes over"
tool=$bundle/Contents/Helpers/hush-warden
lock_file="$share/Hushwarden/.application-instance.lock"
# flock -F runs sleep in its own place, so the holder is one process, killed at once.
flock -x -n -F "$lock_file" sleep 600 &
foreign=$!
# Looked for in the kernel's list, which takes nothing: a look by locking would race flock.
# flock takes the lock before its exec, and the holder is named sleep only once the exec has
# renamed the process: both are waited for.
lock_taken() { grep -q " WRITE $foreign " /proc/locks && [ "$(cat "/proc/$foreign/comm" 2>/dev/null)" = sleep ]; }
wait_for 10 lock_taken || fail "flock did not take the lock and become sleep"
run_tool_list held
[ "$tool_status" = 69 ] || fail "the tool exited with $tool_status: $(cat "$work/tool-held.log")"
grep -qF "Another program holds Hushwarden's lock file, so Hushwarden was not started." "$work/tool-held.log" &&
  grep -qF "~/.local/share/Hushwarden/.application-instance.lock is held by sleep (pid $foreign)." "$work/tool-held.log" ||
  fail "the tool said: $(cat "$work/tool-held.log")"
pgrep -x Hushwarden >/dev/null && fail "the tool started a copy while another program holds the lock"
"$app" >"$work/e.log" 2>&1 &
e=$!
e_alert() {
  xdotool search --all --onlyvisible --pid "$e" --name "^Another program holds Hushwarden's lock file\$" >/dev/null 2>&1
}
wait_for 30 e_alert || fail "E shows no alert for the program holding the lock"
log_has e "~/.local/share/Hushwarden/.application-instance.lock is held by sleep (pid $foreign)." ||
  fail "E does not name the program holding the lock"
log_has e "instance: running" && fail "E took over while flock holds the lock"
kill "$foreign"
wait "$foreign" 2>/dev/null || true
wait_for 10 log_has e "instance: running" || fail "E did not take over once flock let go"
kill -TERM "$e"
wait_for 10 ended "$e" || fail "E did not end"
ended_in_order "$e" E

echo "4c. The support folder open to others: the tool and a copy say which and what to do, the tool starts none"
chmod 0777 "$share/Hushwarden"
run_tool_list open
open_folder="The permissions of Hushwarden's data folder ~/.local/share/Hushwarden are unsafe: other accounts can add, remove or rename what is in it."
fix="Run chmod 700 ~/.local/share/Hushwarden, then open Hushwarden again."
[ "$tool_status" = 69 ] || fail "the tool exited with $tool_status: $(cat "$work/tool-open.log")"
grep -qF "$open_folder" "$work/tool-open.log" && grep -qF "$fix" "$work/tool-open.log" ||
  fail "the tool said: $(cat "$work/tool-open.log")"
pgrep -x Hushwarden >/dev/null && fail "the tool started a copy that could only refuse"
"$app" >"$work/f.log" 2>&1 &
f=$!
f_alert() {
  xdotool search --all --onlyvisible --pid "$f" --name '^Hushwarden could not start safely$' >/dev/null 2>&1
}
wait_for 30 f_alert || fail "F shows no unsafe-lock alert"
log_has f "$open_folder" && log_has f "$fix" || fail "F does not name the folder and the fix"
kill -TERM "$f"
wait_for 10 ended "$f" || fail "F did not end"
ended_in_order "$f" F
chmod 0700 "$share/Hushwarden"

echo "5. The helper with no application running starts it by name"
pgrep -x Hushwarden >/dev/null && fail "an application still runs"
set +e
(cd / && "$helper" shell-export0 </dev/null >"$work/helper-out.log" 2>"$work/helper.log")
helper_status=$?
set -e
started_by_name=$(pgrep -x Hushwarden | head -1 || true)
[ -n "$started_by_name" ] || fail "the helper did not start the application"
tr '\0' '\n' </proc/"$started_by_name"/cmdline | grep -qx -- "--background" || fail "not started with --background"
echo "   helper status $helper_status, said: $(cat "$work/helper.log")"
if [ -n "${HW_E2E_UNLOCKED:-}" ]; then
  # The application answered: whatever it said, it was not "unavailable".
  grep -q "local agent is unavailable" "$work/helper.log" && fail "the helper found no agent"
fi

echo "6. SIGTERM ends the application within 5 s while its main thread is held"
# Its main thread stopped as a debugger stops it: it never comes back to the event loop,
# as a main thread busy with anything would not.
if [ -n "$hold_main_thread" ]; then
  if [ -n "${HW_E2E_UNLOCKED:-}" ]; then
    wait_for 60 eval '[ "$(support_sockets)" = 2 ]' || fail "the started application does not listen"
  fi
  held_sockets=$(support_sockets)
  "$hold_main_thread" "$started_by_name" >"$work/hold.log" 2>&1 &
  holder=$!
  wait_for 10 eval 'log_has hold held || ended "$holder"' || fail "the main thread was not held"
  if log_has hold held; then
    kill -TERM "$started_by_name"
    signalled=$(date +%s%N)
    wait_for 30 ended "$started_by_name" || fail "the application still runs 30 s after SIGTERM"
    after=$((($(date +%s%N) - signalled) / 1000000))
    echo "   ended ${after} ms after SIGTERM"
    [ "$after" -le 5000 ] || fail "the application ended only ${after} ms after SIGTERM"
    wait "$holder" || true
    [ "$(support_sockets)" = 0 ] || fail "sockets left: $(sockets)"
    echo "   sockets while it ran: $held_sockets, after SIGTERM: 0"

    echo "7. The next start opens the stores the ended copy left"
    "$app" >"$work/d.log" 2>&1 &
    d=$!
    wait_for 30 log_has d "instance: running" || fail "D did not start"
    wait_for 30 log_has d "status: " || fail "D reported no agent status"
    if [ -n "${HW_E2E_UNLOCKED:-}" ]; then
      wait_for 60 log_has d "(listening)" || fail "D's agent did not start"
    fi
    echo "   D: $(grep 'status: ' "$work/d.log" | tail -1)"
    kill -TERM "$d"
    wait_for 10 ended "$d" || fail "D did not end"
    ended_in_order "$d" D
    [ "$(support_sockets)" = 0 ] || fail "sockets left: $(sockets)"
  else
    wait "$holder" && hold_status=0 || hold_status=$?
    [ "$hold_status" = 77 ] || fail "the main thread could not be held: $(cat "$work/hold.log")"
    unjudged="${unjudged:-this system refuses to trace a process: a held main thread was not tried}"
    kill -TERM "$started_by_name"
    wait_for 10 ended "$started_by_name" || fail "the started application did not end"
    [ "$(support_sockets)" = 0 ] || fail "sockets left: $(sockets)"
  fi
else
  kill -TERM "$started_by_name"
  wait_for 10 ended "$started_by_name" || fail "the started application did not end"
  [ "$(support_sockets)" = 0 ] || fail "sockets left: $(sockets)"
fi
[ -z "$unjudged" ] || skip "$unjudged"
echo "PASSED"
