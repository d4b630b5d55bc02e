#!/usr/bin/env bash
# How often the idle application wakes: the sealed application as a user runs it (Xvfb
# with openbox, a private session bus, a logind of its own that reports an unlocked
# session, so the local agent listens, a temporary home), left alone; the context
# switches of all its threads are counted from /proc over a span, with its window shown
# and then minimized, and printed as wake-ups per minute, thread by thread.
#
#   bench/idle-wakeups.sh BUNDLE FAKE_LOGIND [SECONDS]
#
# A build with tests has both: BUILD/Hushwarden.app and
# BUILD/app/shell/tests/hw_shell_fake_logind. SECONDS is the span of each count (30).
set -euo pipefail

if [ "${HW_E2E_STAGE:-}" = "" ]; then
  for tool in Xvfb dbus-run-session xdotool unshare openbox; do
    command -v "$tool" > /dev/null || { echo "$tool is missing: scripts/install-deps.sh installs it" >&2; exit 2; }
  done
  bundle="$(cd "${1:?bundle}" && pwd)"
  logind="$(cd "$(dirname "${2:?fake logind}")" && pwd)/$(basename "$2")"
  home=$(getent passwd "$(id -u)" | cut -d: -f6)
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -m 0700 "$work/home" "$work/run"
  # The application finds its home in the account database: a temporary folder is
  # mounted over it in namespaces of this run's own.
  namespace=(unshare --mount --pid --fork --mount-proc)
  [ "$(id -u)" -eq 0 ] || namespace+=(--map-current-user)
  HW_E2E_STAGE=namespace HW_E2E_HOME="$home" HW_E2E_WORK="$work" \
    "${namespace[@]}" bash "$0" "$bundle" "$logind" "${3:-30}"
  exit $?
fi

if [ "$HW_E2E_STAGE" = namespace ]; then
  # shellcheck source=../tests/e2e/VirtualDesktop.sh
  . "$(dirname "$0")/../tests/e2e/VirtualDesktop.sh"
  status=0
  run_bench_desktop "$2" "$0" "$@" || status=$?
  exit $status
fi

# ---- Inside the session ----
work=$HW_E2E_WORK
span=$3
wait_for() {  # seconds, then a command
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $deadline ] || return 1; sleep 0.1; done
}
"$1/Contents/bin/Hushwarden" > "$work/app.log" 2>&1 &
app=$!
visible() { xdotool search --onlyvisible --name '^Hushwarden$' > /dev/null 2>&1; }
wait_for 20 visible || { cat "$work/app.log" >&2; echo "no window" >&2; exit 1; }
if wait_for 30 grep -q "(listening)" "$work/app.log"; then echo "the agent listens"; else echo "the agent is off"; fi

# thread id, name and context switches, one line per thread
switches() {
  for task in /proc/"$app"/task/*; do
    printf '%s\t%s\t%s\n' "${task##*/}" "$(cat "$task/comm" 2> /dev/null)" \
      "$(awk '/ctxt_switches/ { n += $2 } END { print n + 0 }' "$task/status" 2> /dev/null)"
  done
}
count() {  # the state's name, then the seconds it takes to settle
  sleep "$2"
  switches > "$work/before"
  sleep "$span"
  switches > "$work/after"
  # By thread; a thread that came counts all it did, one that went is named apart.
  awk -v state="$1" -v span="$span" -F'\t' '
    FNR == NR { before[$1] = $3; name[$1] = $2; next }
    { d = $3 - ($1 in before ? before[$1] : 0); seen[$1] = 1; total += d
      if (d > 0) { by[$2] += d; if (!($1 in before)) came++ } }
    END {
      for (t in before) if (!(t in seen)) went++
      printf "%s: %.0f wake-ups per minute", state, total * 60 / span
      if (came + went) printf " (threads started: %d, ended: %d)", came, went
      printf "\n"
      for (n in by) printf "  %-20s %.0f\n", n, by[n] * 60 / span
    }' "$work/before" "$work/after"
}
# The threads Qt's pools started for the start end after 30 idle seconds.
count "window shown" 35
for window in $(xdotool search --onlyvisible --name '^Hushwarden$'); do
  xdotool windowminimize --sync "$window" 2> /dev/null || xdotool windowunmap --sync "$window"
done
count "window minimized" 5
kill -TERM "$app"
wait "$app" 2> /dev/null || true
