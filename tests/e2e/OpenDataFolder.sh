#!/usr/bin/env bash
# Hushwarden's data folder opened to other accounts, as a person meets it on a virtual desktop:
# the zsh integration installed at the first start, then `chmod 777` on
# ~/.local/share/Hushwarden/com.hushwarden.app, first while Hushwarden runs, then for a new start.
# Opened while it runs, the first shell's read through it names the folder: the helper's line in
# a new xterm, `hush-warden list` there, and the window. At a new start the window at its default
# size (pictured dark and light) and the installed `hush-warden list` name the folder and the
# command that puts it right, the command with the unavailable status 69; `chmod 700` and a new
# start bring the local agent back, and the command reaches the application again.
#
#   OpenDataFolder.sh BUNDLE FAKE_LOGIND SHOTS
#
# Its setup, in namespaces of its own, and its helpers are FirstHourSession.sh's.
set -euo pipefail

# shellcheck source=FirstHourSession.sh
. "$(dirname "$0")/FirstHourSession.sh" "$@"

folder="$support/com.hushwarden.app"
shown='~/.local/share/Hushwarden/com.hushwarden.app'
settings="$HOME/.config/Hushwarden/Hushwarden.conf"
tool="$HOME/.local/bin/hush-warden"

# A start that may not bring the local agent up: the window, drawn and at rest.
start_showing_window() {  # log
  "$app" >"$work/$1.log" 2>&1 &
  app_pid=$!
  wait_for 60 log_has "$1" "instance: running" || fail "the application did not start ($1)"
  wait_for 30 has_window '^Hushwarden$' || fail "no window ($1)"
  window=$(main_window)
  wait_for 30 window_drawn || fail "the window drew nothing ($1)"
  look_when_idle "$window" || fail "the window could not be looked at ($1)"
}
# One setting written while the application is not running, as a person's earlier choice.
set_setting() {  # key value
  need "${2:-}" "a key and a value"
  mkdir -p "$(dirname "$settings")"
  [ -f "$settings" ] || printf '[General]\n' >"$settings"
  if grep -q "^$1=" "$settings"; then
    sed -i "s|^$1=.*|$1=$2|" "$settings"
  else
    sed -i "/^\[General\]/a $1=$2" "$settings"
  fi
}
# Pixels of warm text in the band below the toolbar, where banners stand: the banners' orange, in
# the dark scheme and the light one, on a page that is grey or violet everywhere else there.
banner_band_pixels() {
  import -window "$window" -crop 900x90+0+135 -depth 8 -format %c histogram:info:- 2>/dev/null |
    sed -n 's/^ *\([0-9]*\): *(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3 \4/p' |
    awk '$2 > $4 + 60 { n += $1 } END { print n + 0 }'
}
window_gone_xterm() { ! window_shown "$xterm_window"; }
# What the installed command says, and its status, run from a shell as a person runs it.
run_tool() {
  tool_status=0
  tool_said=$("$tool" list 2>&1) || tool_status=$?
  echo "   hush-warden list ($tool_status): $tool_said"
}

echo "1. The first start installs the zsh integration"
start_application
settle
click_and_see 735 463 || fail "Continue did nothing"
click 216 353   # Install zsh Integration
wait_for 60 test -x "$tool" || fail "no management command installed"
wait_for 60 grep -qs "hush-warden.plugin.zsh" "$HOME/.zshrc" || fail "the installer wrote no startup block"
settle
shot integration-installed
quit_application
set_setting firstLaunchOnboarding.completedVersion 1

echo "2. The data folder opened while Hushwarden runs: the first shell's read names it"
start_application
settle
chmod 0777 "$folder"
open_xterm
# A zsh of the xterm's own, as a person starts one, keeps the helper's line to look at.
in_xterm 'zsh -i -c exit 2> ~/shell-line.txt; hush-warden list > ~/list-open.txt 2>&1; echo "status=$?" >> ~/list-open.txt'
wait_for 60 grep -qs '^status=' "$HOME/list-open.txt" || fail "the xterm's shell did not run hush-warden"
shot data-folder-opened-while-running-xterm
echo "   the shell's line: $(cat "$HOME/shell-line.txt")"
echo "   hush-warden list: $(cat "$HOME/list-open.txt")"
names_folder() {  # file
  grep -qF "Hushwarden's data folder $shown are unsafe: other accounts can add, remove or rename what is in it" "$1" &&
    grep -qF "Run chmod 700 $shown, then quit and open Hushwarden again." "$1"
}
names_folder "$HOME/shell-line.txt" || fail "the shell's line does not name the folder"
names_folder "$HOME/list-open.txt" || fail "hush-warden list does not name the folder"
has_line "$HOME/list-open.txt" status=69 || fail "hush-warden list did not end with 69"
! grep -q "could not be verified\|closed the connection" "$HOME/shell-line.txt" "$HOME/list-open.txt" ||
  fail "a failure stands in place of its cause"
in_xterm 'exit'
wait_for 30 window_gone_xterm || fail "the xterm did not close"
activate "$window" || fail "the window did not come forward"
settle
look_when_idle "$window" || fail "the window could not be looked at"
shot data-folder-opened-while-running
click_and_see 395 32 || fail "the terminals tab did nothing"
shot data-folder-opened-while-running-terminals
click_and_see 91 32 || fail "the Warden tab did nothing"
quit_application
chmod 0700 "$folder"

echo "3. The data folder opened to other accounts, then a new start, dark and light"
chmod 0777 "$folder"
for scheme in dark light; do
  set_setting appearance.preference "$scheme"
  start_showing_window "open-$scheme"
  ! log_has "open-$scheme" "(listening)" || fail "the agent listens over a folder others may change"
  shot "data-folder-open-$scheme"
  # The one cause is said once: no banner echoes it (history not verified, terminals not loaded,
  # install what is installed).
  band=$(banner_band_pixels)
  [ "$band" -lt 50 ] || fail "banners stand above the panel ($band warm pixels, $scheme)"
  for page in activity:243 terminals:395 settings:547; do
    click_and_see "${page#*:}" 32 || fail "the ${page%%:*} tab did nothing ($scheme)"
    shot "data-folder-open-${page%%:*}-$scheme"
  done
  # The zsh integration stands at the settings' end, below the window's default height.
  xdotool mousemove --window "$window" 450 300 click --repeat 15 --delay 30 5
  settle
  shot "data-folder-open-settings-end-$scheme"
  click_and_see 91 32 || fail "the Warden tab did nothing ($scheme)"
  if [ "$scheme" = dark ]; then
    run_tool
    [ "$tool_status" = 69 ] || fail "hush-warden list ended with $tool_status, not 69"
    case $tool_said in
      *"Hushwarden's data folder $shown are unsafe"*"Run chmod 700 $shown, then quit and open Hushwarden again."*) ;;
      *) fail "hush-warden list does not name the folder and the command" ;;
    esac
  fi
  quit_application
done

echo "4. chmod 700 and a new start put everything right"
chmod 0700 "$folder"
set_setting appearance.preference dark
start_application
settle
shot data-folder-private-again
run_tool
# Answered by the application, which admits only an approved terminal's zsh: no word of the folder.
[ "$tool_status" = 77 ] || fail "hush-warden list ended with $tool_status, not 77 from the application"
case $tool_said in *"data folder"*) fail "hush-warden still names the data folder" ;; esac
quit_application
echo "PASSED"
