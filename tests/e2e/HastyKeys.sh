#!/usr/bin/env bash
# Keys typed for a terminal or the window as a password prompt comes up are no password attempt.
# Under "Confirm each release" with a global variable active, a new xterm's zsh (a plain start)
# asks for the password, and the person, typing as one does in a terminal just opened, types `ls`
# and Return 0, 0.2, 0.4 or 0.7 seconds after the prompt appears. The prompt takes none of it: it
# says it is not ready yet, then that it is, and takes the password typed then at the first try.
# No refused password is counted (pam_faillock's tally, the count toward a lockout), the prompt
# never shows its red line, the variable reaches the shell, the line typed after runs as typed
# (no letter left over joins it), the shell says once that typed keys were dropped, and
# neither the xterm's screen nor zsh's history holds any part of the password. Then the window's
# Deactivate, with Return pressed on it and again 0.15 s later: the same, and the variable is
# off; Escape on Activate's prompt then brings no alert. Dark first, then light; screenshots of
# the prompt not ready and ready in both go to SHOTS.
#
#   HastyKeys.sh BUNDLE FAKE_LOGIND SHOTS
#
# Its setup, in namespaces of its own, and its helpers are FirstHourSession.sh's and
# FirstHourKeys.sh's.
set -euo pipefail

# shellcheck disable=SC2034 # read by FirstHourSession.sh
pam_failures_counted=1
# shellcheck source=FirstHourSession.sh
. "$(dirname "$0")/FirstHourSession.sh" "$@"

# Whether FILE holds any five characters running of the password.
holds_password_part() {  # file
  need "${1:-}" "a file"
  local i
  for ((i = 0; i + 5 <= ${#password}; i++)); do
    grep -qF -- "${password:i:5}" "$1" && return 0
  done
  return 1
}
# No shell's release is under way: whatever it drops of the terminal's input is dropped by now.
no_release_under_way() { ! pgrep -f 'hush-warden-shell-helper shell-export0' >/dev/null; }
xterm_closed() { ! window_shown "$xterm_window"; }
dropped_line='what was typed in this terminal while Hushwarden asked for your password was dropped'
scheme=dark

# While it settles the prompt's field is greyed, without the accent ring it has once it takes
# the password: one that asks has it. It is looked at held not ready (Shift, which types
# nothing, pressed on and on) and then once ready, never having said a password was refused.
prompt_settles_then_asks() {  # prompt step
  need "${2:-}" "a prompt and a step"
  local held
  if [ "${shoot:-}" = 1 ]; then
    (for _ in $(seq 12); do xdotool key shift; sleep 0.15; done) &
    held=$!
    sleep 0.3
    shot "prompt-not-ready-$scheme"
    wait "$held"
  fi
  wait_for 30 prompt_asks "$1" || fail "the prompt never said it was ready ($2)"
  [ "$(red_pixels "$1")" -le 20 ] || fail "the prompt says a password was not accepted before one was typed ($2)"
  if [ "${shoot:-}" = 1 ]; then shot "prompt-ready-$scheme"; fi
  [ "$(refusals)" = "$refused_before" ] || fail "PAM counted a refused password before the password was typed ($2)"
}

# Keys go at a set moment after the prompt comes up, counted from the moment the desktop makes it
# the active window (as it takes the keyboard), read as it happens (xprop's spy), not looked for
# now and then: a look on a busy machine can come long after. They go through an xdotool already
# running, which types each line it reads at once.
mkfifo "$work/keys.fifo" "$work/active.fifo"
xdotool - <"$work/keys.fifo" &
exec {keys}>"$work/keys.fifo"
# The application's windows share the high bits of their ids (the server's share for one client).
same_client() { (( ($1 & ~0x1FFFFF) == ($2 & ~0x1FFFFF) )); }

# A new xterm whose screen is logged; `ls` and Return typed DELAY seconds after the prompt
# appears; then the password once the prompt is ready.
hasty_release() {  # delay
  need "${1:-}" "a delay"
  local step="xterm-$scheme-$1" log spy line active prompt='' before
  log="$HOME/screen-$step.log"
  refused_before=$(refusals)
  xprop -root -spy _NET_ACTIVE_WINDOW >"$work/active.fifo" &
  spy=$!
  exec {active}<"$work/active.fifo"
  before=$(search_shown --class xterm | tr '\n' ' ')
  setsid -f xterm -geometry 100x30+0+0 -l -lf "$log" >>"$work/xterm.log" 2>&1
  # The first line is the active window as the spy starts, from before the xterm.
  read -r -t 60 -u "$active" line || fail "the desktop's active window could not be read ($step)"
  while [ -z "$prompt" ] && read -r -t 60 -u "$active" line; do
    case $line in *'# 0x'*) ;; *) continue ;; esac
    active_window=$((${line##* }))
    if same_client "$active_window" "$window" && [ "$active_window" != "$window" ]; then prompt=$active_window; fi
  done
  [ -n "$prompt" ] || fail "no password prompt took the keyboard for the new shell ($step)"
  sleep "$1"
  echo "key --delay 80 l s Return" >&"$keys"
  kill "$spy" 2>/dev/null || true
  exec {active}<&-
  new_xterm() {
    local w
    for w in $(search_shown --class xterm); do
      case " $before " in *" $w "*) ;; *) xterm_window=$w; return 0 ;; esac
    done
    return 1
  }
  wait_for 30 new_xterm || fail "xterm did not open ($step)"
  dialog=$prompt
  window_shown "$dialog" || fail "the prompt went away by itself ($step)"
  prompt_settles_then_asks "$dialog" "$step"
  typed "$password"
  press Return
  wait_for 60 dialog_gone || fail "the prompt did not take the password at the first try ($step)"
  wait_for 30 has_focus "$xterm_window" || fail "the keyboard did not go back to the xterm ($step)"
  wait_for 60 no_release_under_way || fail "the shell's release did not end ($step)"
  typed "env > ~/$step.env"
  press Return
  wait_for 30 has_line "$HOME/$step.env" HASTY_TOKEN=hasty-secret ||
    fail "the variable was not released, or the line typed after did not run as typed ($step)"
  [ "$(refusals)" = "$refused_before" ] || fail "PAM counted a refused password ($step)"
  typed exit
  press Return
  wait_for 30 xterm_closed || fail "the xterm did not close ($step)"
  ! grep -a 'command not found' "$log" || fail "keys typed before joined the next line ($step)"
  # The keys typed for the new terminal that the prompt dropped are said there, once.
  [ "$(grep -acF "$dropped_line" "$log")" = 1 ] ||
    fail "the shell did not say exactly once that the keys typed as its prompt came up were dropped ($step)"
  ! holds_password_part "$HOME/.zsh_history" || fail "zsh's history holds part of the password ($step)"
  ! holds_password_part "$log" || fail "the xterm's screen showed part of the password ($step)"
}

echo "1. Onboarding: the zsh integration installed and XTerm approved; a global variable from the command line"
start_application
wait_for 30 window_drawn || fail "the window drew nothing"
settle
onboarding_installs_zsh_integration
onboarding_approves_xterm
printf 'HISTFILE=~/.zsh_history\nHISTSIZE=1000\nSAVEHIST=1000\nsetopt INC_APPEND_HISTORY\n' >>"$HOME/.zshrc"
open_xterm
wait_for 30 has_focus "$xterm_window" || fail "the first xterm did not take the keyboard"
add_global_from_terminal HASTY_TOKEN hasty-secret
refused_before=0
[ "$(refusals)" = 0 ] || fail "PAM counted a refused password while the variable was added"
activate "$xterm_window" || fail "the first xterm did not take the keyboard back"
typed exit
press Return

for scheme in dark light; do
  echo "2. ($scheme) New xterms, \`ls\` and Return typed 0, 0.2, 0.4 and 0.7 s after the prompt appears"
  if [ "$scheme" = light ]; then
    quit_application
    sed -i '/^\[General\]/a appearance.preference=light' "$HOME/.config/Hushwarden/Hushwarden.conf"
    start_application
    wait_for 30 window_drawn || fail "the window drew nothing"
  fi
  for delay in 0 0.2 0.4 0.7; do
    shoot=$([ "$delay" = 0.7 ] && echo 1 || echo 0)
    hasty_release "$delay"
  done

  echo "3. ($scheme) Deactivate by Return, and Return again 0.15 s later; Escape on Activate's prompt"
  activate "$window" || fail "the window did not take the keyboard"
  settle
  press ctrl+f
  settle
  search_focused=$(accent_pixels)
  tab_to_list || fail "Tab never reached the variable list"
  red_before=$(red_pixels "$window")
  panel_open() { [ "$(red_pixels "$window")" -gt $((red_before + 40)) ]; }   # its red Delete
  press Return
  wait_for 30 panel_open || fail "Return on the list opened no details"
  press Tab   # the activation, first after the list
  settle
  shot "deactivate-focused-$scheme"
  refused_before=$(refusals)
  press Return
  sleep 0.15
  press Return
  wait_for 60 other_window >/dev/null || fail "Return on Deactivate asked nothing"
  dialog=$(other_window)
  shoot=0
  prompt_settles_then_asks "$dialog" "deactivate-$scheme"
  typed "$password"
  press Return
  wait_for 60 dialog_gone || fail "the Deactivate prompt did not take the password at the first try"
  [ "$(refusals)" = "$refused_before" ] || fail "PAM counted a refused password at Deactivate ($scheme)"
  open_xterm
  # Opened the moment the prompt went, the terminal may come up behind the window, which the
  # window manager leaves the keyboard with as the window just typed in: gone to as a person does.
  activate "$xterm_window" || fail "the xterm after Deactivate did not take the keyboard"
  ! wait_for 3 other_window >/dev/null || fail "a shell asked for a deactivated variable ($scheme)"
  typed "env > ~/deactivated-$scheme.env"
  press Return
  wait_for 30 test -s "$HOME/deactivated-$scheme.env" || fail "the shell after Deactivate did not run the line"
  lacks "$HOME/deactivated-$scheme.env" HASTY_TOKEN || fail "Deactivate left the variable active ($scheme)"
  typed exit
  press Return
  activate "$window" || fail "the window did not take the keyboard back"
  settle
  shot "deactivated-$scheme"
  # The activation kept the keyboard, now reading Activate: its prompt, then Escape.
  press Return
  wait_for 60 other_window >/dev/null || fail "Return on Activate asked nothing"
  dialog=$(other_window)
  prompt_settles_then_asks "$dialog" "activate-$scheme"
  press Escape
  wait_for 30 dialog_gone || fail "Escape did not close Activate's prompt ($scheme)"
  ! wait_for 3 other_window >/dev/null || { shot "escape-alert-$scheme"; fail "Escape on Activate's prompt brought an alert ($scheme)"; }
  # On again, for the next scheme's xterms. A cancel the person chose goes through PAM as a failed
  # conversation, which pam_faillock counts as it would any login's: it is counted before from here.
  settle
  refused_before=$(refusals)
  press Return
  wait_for 60 other_window >/dev/null || fail "Return on Activate asked nothing the second time"
  dialog=$(other_window)
  prompt_settles_then_asks "$dialog" "activate-again-$scheme"
  typed "$password"
  press Return
  wait_for 60 dialog_gone || fail "the Activate prompt did not take the password"
  [ "$(refusals)" = "$refused_before" ] || fail "PAM counted a refused password at Activate ($scheme)"
done
quit_application
echo PASSED
