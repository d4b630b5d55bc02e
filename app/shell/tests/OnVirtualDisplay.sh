#!/usr/bin/env bash
# Runs a test program on a virtual display of its own (Xvfb) through Qt's X11 platform, and
# stops the display after it. With --window-manager, openbox manages the display's windows, in a
# home of its own; without, no window manager runs. Skipped (77) where Xvfb, or the window manager
# asked for, is not installed.
#
#   OnVirtualDisplay.sh [--window-manager] PROGRAM [ARGUMENTS...]
set -euo pipefail
command -v Xvfb >/dev/null || { echo "SKIPPED: Xvfb is not installed"; exit 77; }
window_manager=
if [ "${1:-}" = --window-manager ]; then
  shift
  command -v openbox >/dev/null || { echo "SKIPPED: openbox is not installed"; exit 77; }
  window_manager=openbox
fi
# Runs side by side each start from a number of their own, as the desktop tests do.
display=$((200 + $(printf '%s %s' "$$" "$*" | cksum | cut -d' ' -f1) % 20000))
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
log=$(mktemp)
wm_home=$(mktemp -d)
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >"$log" 2>&1 &
xvfb=$!
wm=
trap 'kill $wm "$xvfb" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$log" "$wm_home"' EXIT
for _ in $(seq 600); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.05; done
[ -e "/tmp/.X11-unix/X$display" ] || { echo "FAILED: Xvfb did not start"; cat "$log"; exit 1; }
# The program starts once the window manager runs. Openbox announces itself on the root
# window early in its start, while it still gives no focus to a window mapped meanwhile: its
# startup command runs only once it has finished starting and manages and focuses windows.
if [ -n "$window_manager" ]; then
  ready="$wm_home/running"
  env -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME HOME="$wm_home" DISPLAY=":$display" \
    "$window_manager" --startup "touch $ready" >>"$log" 2>&1 &
  wm=$!
  # Up to a minute: room for a sanitized build on a busy machine.
  for _ in $(seq 1200); do
    [ -e "$ready" ] && break
    kill -0 "$wm" 2>/dev/null || break
    sleep 0.05
  done
  [ -e "$ready" ] || { echo "FAILED: $window_manager did not finish starting"; cat "$log"; exit 1; }
fi
# Qt's X11 platform reads its keyboard map through libxkbcommon, whose strndup over a
# length-bounded buffer strict string checks take for an overflow.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0"
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY
"$@"
