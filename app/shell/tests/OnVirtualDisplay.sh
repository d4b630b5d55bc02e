#!/usr/bin/env bash
# Runs a test program on a virtual display of its own (Xvfb, no window manager) through Qt's
# X11 platform, and stops the display after it. Skipped (77) where Xvfb is not installed.
#
#   OnVirtualDisplay.sh PROGRAM [ARGUMENTS...]
set -euo pipefail
command -v Xvfb >/dev/null || { echo "SKIPPED: Xvfb is not installed"; exit 77; }
# Runs side by side each start from a number of their own, as the desktop tests do.
display=$((200 + $(printf '%s %s' "$$" "$*" | cksum | cut -d' ' -f1) % 20000))
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
log=$(mktemp)
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >"$log" 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -f "$log"' EXIT
for _ in $(seq 600); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.05; done
[ -e "/tmp/.X11-unix/X$display" ] || { echo "FAILED: Xvfb did not start"; cat "$log"; exit 1; }
# Qt's X11 platform reads its keyboard map through libxkbcommon, whose strndup over a
# length-bounded buffer strict string checks take for an overflow.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0"
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY
"$@"
