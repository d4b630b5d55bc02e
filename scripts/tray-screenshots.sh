#!/bin/bash
# Screenshots of the tray icon and its menu as Qt draws them on an XEmbed tray (trayer) with a
# light, a grey and a dark panel, in the light and the dark scheme: for a look by eye after a
# change to the icon, the menu or the kit's style. The program runs as an unsigned development
# preview in a temporary home, on a display of its own.
#   scripts/tray-screenshots.sh BUILD_FOLDER [OUTPUT_FOLDER]
set -eu
build=$1
out=${2:-$build/screenshots/tray}
app=$build/app/shell/Hushwarden
for tool in Xvfb openbox trayer dbus-run-session xdotool import; do
  command -v "$tool" >/dev/null || { echo "tray-screenshots: $tool is not installed" >&2; exit 1; }
done
[ -x "$app" ] || { echo "tray-screenshots: no program at $app" >&2; exit 1; }
mkdir -p "$out"

wait_for() {  # seconds, then a command
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $deadline ] || return 1; sleep 0.1; done
}

one() {  # panel tint, scheme, name
  local tint=$1 scheme=$2 name=$3 display=140 home
  while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
  Xvfb ":$display" -screen 0 800x400x24 -nolisten tcp >/dev/null 2>&1 &
  local xvfb=$!
  wait_for 10 test -e "/tmp/.X11-unix/X$display"
  home=$(mktemp -d)
  mkdir -m 0700 "$home/run"
  mkdir -p "$home/.local/share" "$home/.config/Hushwarden"
  printf '[General]\nappearance.preference=%s\nfirstLaunchOnboarding.completedVersion=1\n' "$scheme" \
    >"$home/.config/Hushwarden/Hushwarden.conf"
  DISPLAY=":$display" HOME=$home XDG_RUNTIME_DIR=$home/run XDG_CONFIG_HOME=$home/.config \
    XDG_DATA_HOME=$home/.local/share OUT=$out NAME=$name TINT=$tint APP=$app \
    dbus-run-session -- bash -c '
      wait_for() { local deadline=$((SECONDS + $1)); shift; until "$@"; do [ $SECONDS -lt $deadline ] || return 1; sleep 0.1; done; }
      openbox >/dev/null 2>&1 &
      trayer --edge top --align right --widthtype request --height 28 --SetDockType true \
        --transparent true --tint "$TINT" --alpha 0 >/dev/null 2>&1 &
      wait_for 10 bash -c "xdotool search --class trayer >/dev/null"
      ASAN_OPTIONS=detect_leaks=0 "$APP" --launched-at-login >"$HOME/app.log" 2>&1 &
      app=$!
      # The icon is docked once the panel grows from nothing to the icon'"'"'s width.
      wait_for 20 bash -c "[ \"\$(xdotool search --class trayer getwindowgeometry 2>/dev/null | sed -n \"s/.*Geometry: \\([0-9]*\\)x.*/\\1/p\" | head -1)\" -ge 20 ]"
      wait_for 10 grep -q "^status:" "$HOME/app.log"
      import -window root -crop 420x40+380+0 +repage "$OUT/$NAME-icon.png"
      xdotool mousemove 788 14 click 1
      wait_for 10 bash -c "xdotool search --onlyvisible --class Hushwarden >/dev/null"
      xdotool mousemove 520 130
      sleep 0.5  # the highlight follows the pointer on the next paint
      import -window root -crop 420x300+380+0 +repage "$OUT/$NAME-menu.png"
      kill $app
    '
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$home"
  echo "$out/$name-icon.png $out/$name-menu.png"
}

one 0xffffff light light-panel-light
one 0xffffff dark light-panel-dark
one 0x8a8a8a light grey-panel-light
one 0x202024 dark dark-panel-dark
one 0x202024 light dark-panel-light
