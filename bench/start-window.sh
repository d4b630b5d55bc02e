#!/usr/bin/env bash
# The start to a first window: the sealed application as a user runs it (Xvfb with openbox,
# a private session bus, a logind of its own that reports an unlocked session, a temporary
# home) against a minimal Qt Widgets window on the same display, in interleaved rounds, and
# the ratio of the two (bench/FirstWindow.cpp measures and prints them). Then a copy installed
# in ~/Applications, which keeps its entry in the desktop's application list at each start,
# against the build folder's copy (aim: at most 1.03x), and the build folder's copy with a copy
# in ~/Applications against the same copy with none (aim: at most 1.1x, processor time too: the
# copy there is verified against its seal only after the first window).
#
#   bench/start-window.sh BUILD_FOLDER [ROUNDS]
#
# A build with tests and benchmarks has all it needs: BUILD/Hushwarden.app,
# BUILD/app/shell/tests/hw_shell_fake_logind and the two bench programs. ROUNDS: 15.
#
# Where a start's time goes: with HUSHWARDEN_START_STAGES=1 in the environment each start of
# the application prints its stages (wall and processor milliseconds from main to the first
# paint of its window) to the standard error, e.g.
#   HUSHWARDEN_START_STAGES=1 bench/start-window.sh BUILD 1 2>&1 | grep 'start stage'
set -euo pipefail

if [ "${HW_E2E_STAGE:-}" = "" ]; then
  for tool in Xvfb dbus-run-session unshare openbox; do
    command -v "$tool" > /dev/null || { echo "$tool is missing: scripts/install-deps.sh installs it" >&2; exit 2; }
  done
  build="$(cd "${1:?build folder}" && pwd)"
  home=$(getent passwd "$(id -u)" | cut -d: -f6)
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -m 0700 "$work/home" "$work/run"
  # The application finds its home in the account database: a temporary folder is
  # mounted over it in namespaces of this run's own.
  namespace=(unshare --mount --pid --fork --mount-proc)
  [ "$(id -u)" -eq 0 ] || namespace+=(--map-current-user)
  HW_E2E_STAGE=namespace HW_E2E_HOME="$home" HW_E2E_WORK="$work" \
    "${namespace[@]}" bash "$0" "$build" "${2:-15}"
  exit $?
fi

if [ "$HW_E2E_STAGE" = namespace ]; then
  # shellcheck source=../tests/e2e/VirtualDesktop.sh
  . "$(dirname "$0")/../tests/e2e/VirtualDesktop.sh"
  status=0
  run_bench_desktop "$1/app/shell/tests/hw_shell_fake_logind" "$0" "$@" || status=$?
  exit $status
fi

# ---- Inside the session ----
"$1/bench/hw_first_window_bench" "$2" "$1/Hushwarden.app/Contents/bin/Hushwarden" -- "$1/bench/hw_minimal_window"

echo
echo "A copy in ~/Applications against the build folder's copy:"
mkdir -p "$HOME/Applications"
cp -a "$1/Hushwarden.app" "$HOME/Applications/Hushwarden.app"
HW_FIRST_WINDOW_RATIO="~/Applications copy / build folder copy (aim: at most 1.03x)" \
  "$1/bench/hw_first_window_bench" "$2" "$HOME/Applications/Hushwarden.app/Contents/bin/Hushwarden" -- \
  "$1/Hushwarden.app/Contents/bin/Hushwarden"

echo
echo "The build folder's copy with a copy in ~/Applications against it with none:"
# Each start puts the copy in place or moves it aside (one rename) before it runs the program.
wrappers=$(mktemp -d)
cat >"$wrappers/with-copy" <<EOF
#!/bin/sh
[ -e "$HOME/Applications/.aside.app" ] && mv "$HOME/Applications/.aside.app" "$HOME/Applications/Hushwarden.app"
exec "$1/Hushwarden.app/Contents/bin/Hushwarden"
EOF
cat >"$wrappers/without-copy" <<EOF
#!/bin/sh
[ -e "$HOME/Applications/Hushwarden.app" ] && mv "$HOME/Applications/Hushwarden.app" "$HOME/Applications/.aside.app"
exec "$1/Hushwarden.app/Contents/bin/Hushwarden"
EOF
chmod +x "$wrappers/with-copy" "$wrappers/without-copy"
HW_FIRST_WINDOW_RATIO="with a copy in ~/Applications / with none (aim: at most 1.1x)" \
  "$1/bench/hw_first_window_bench" "$2" "$wrappers/with-copy" -- "$wrappers/without-copy"
rm -rf "$wrappers"
