# Sourced by the desktop tests of a new shell's password prompt, after FirstHourSession.sh: a
# second xterm's ready prompt, another program's xterm that comes up meanwhile, and the checks
# that nothing typed reached that xterm or PAM, and that the password typed for the prompt then
# releases. The test sets released_line, the line the released shell's environment must hold.

prompt_up() { other_window >/dev/null; }
# Typed as a person types: 180 ms a key.
at_pace() { need "${1:-}" "a text"; xdotool type --delay 180 "$1"; }

# Another program's xterm, whose zsh keeps a history of every line it runs (and reads no startup
# file, so it asks Hushwarden for nothing). Sets other and other_log.
other=
start_other_xterm() {  # name
  need "${1:-}" "a name"
  other_log="$HOME/other-$1.log"
  other_history="$HOME/other-$1.history"
  : >"$other_log"
  local before
  before=$(search_shown --class xterm | tr '\n' ' ')
  HISTFILE=$other_history SAVEHIST=100 HISTSIZE=100 \
    setsid -f xterm -geometry 60x10+450+420 -l -lf "$other_log" -e zsh -f -o incappendhistory \
    >>"$work/xterm.log" 2>&1
  new_other() {
    local w
    for w in $(search_shown --class xterm); do
      case " $before " in *" $w "*) ;; *) other=$w; return 0 ;; esac
    done
    return 1
  }
  wait_for 30 new_other || fail "the other program's xterm did not open ($1)"
}
# Nothing typed reached the other xterm: its screen shows no two keys of the password in a row
# (zsh's prompt and the terminal's escapes hold none), and its zsh ran no line.
nothing_reached_other() {  # what
  need "${1:-}" "what was typed"
  local i pair
  for ((i = 0; i < ${#password} - 1; i++)); do
    pair=${password:i:2}
    ! grep -qF -- "$pair" "$other_log" ||
      fail "keys of the password reached the other xterm ($1): '$pair' on its screen"
  done
  [ ! -s "$other_history" ] || fail "the other xterm's zsh ran a line ($1): $(cat "$other_history")"
}
# The prompt is up, its release still waits for it, and PAM counted nothing.
nothing_answered() {  # what
  need "${1:-}" "what was typed"
  window_shown "$dialog" || fail "the prompt closed ($1)"
  release_under_way || fail "the release went through ($1)"
  [ "$(refusals)" = "$refused_before" ] || fail "PAM counted a failed login ($1)"
}
# Back at the front with the keyboard and ready once clicked, the prompt takes the password typed
# whole, and the variable reaches the asking xterm's shell.
password_releases() {  # what
  need "${1:-}" "what happened"
  need "$released_line" "the released line"
  wait_for 30 has_focus "$dialog" || fail "the prompt did not come back to the front ($1)"
  click_prompt
  wait_for 30 prompt_asks "$dialog" || fail "the prompt did not become ready again ($1)"
  at_pace "$password"
  press Return
  released_to_asking "$1"
  [ -z "$other" ] || nothing_reached_other "$1, after the release"
  xdotool windowclose "$asking" 2>/dev/null || true
  [ -z "$other" ] || xdotool windowclose "$other" 2>/dev/null || true
  other=
}
# The prompt took the password just typed, with nothing counted, and the variable reached the
# asking xterm's shell.
released_to_asking() {  # what
  need "${1:-}" "what happened"
  need "$released_line" "the released line"
  wait_for 60 dialog_gone || fail "the prompt did not take the password typed whole ($1)"
  wait_for 60 release_ended || fail "the release did not end ($1)"
  [ "$(refusals)" = "$refused_before" ] || fail "PAM counted a failed login ($1)"
  xterm_window=$asking
  in_xterm "env > ~/asking-$1.env"
  wait_for 30 has_line "$HOME/asking-$1.env" "$released_line" ||
    fail "the variable was not released to the shell whose prompt was answered ($1)"
}
# The second xterm's prompt, ready and holding the keyboard. Sets asking, asking_log and dialog.
asking=
prompt_for_new_xterm() {  # what
  need "${1:-}" "what is tried"
  asking_log="$HOME/screen-asking-$1.log"
  open_xterm -l -lf "$asking_log"
  asking=$xterm_window
  wait_for 60 prompt_up || fail "no password prompt for the new xterm ($1)"
  dialog=$(other_window)
  wait_for 30 prompt_asks "$dialog" || fail "the prompt never became ready ($1)"
  wait_for 30 has_focus "$dialog" || fail "the prompt did not take the keyboard ($1)"
  refused_before=$(refusals)
}
# A program activates the other xterm every 0.3 s, from now until stop_flipping.
flipper=
start_flipping() {
  need "$other" "the other xterm"
  ( while :; do xdotool windowactivate "$other" 2>/dev/null || true; sleep 0.3; done ) &
  flipper=$!
}
stop_flipping() {
  [ -n "$flipper" ] || return 0
  kill "$flipper" 2>/dev/null || true
  wait "$flipper" 2>/dev/null || true
  flipper=
}
