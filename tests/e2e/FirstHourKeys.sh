# Sourced by FirstHourSession.sh at the end of its helpers, for every desktop test: keys go to
# the window the desktop has focused, and a few looks at the desktop the keyboard tests take.

# Keys go to whichever window has the focus, as a keyboard does.
press() { need "${1:-}" "a key"; xdotool key --delay 80 "$@"; }
typed() { need "${1:-}" "a text"; xdotool type --delay 15 "$1"; }
# The keys that type a text, one keysym a character, for one `xdotool key` to send with others.
keysyms_of() {  # text
  need "${1:-}" "a text"
  local i c
  for ((i = 0; i < ${#1}; i++)); do
    c=${1:i:1}
    case $c in
      [a-zA-Z0-9]) echo "$c" ;;
      ' ') echo space ;;
      -) echo minus ;;
      _) echo underscore ;;
      .) echo period ;;
      /) echo slash ;;
      '>') echo greater ;;
      '~') echo asciitilde ;;
      =) echo equal ;;
      *) fail "keysyms_of has no key for \"$c\"" ;;
    esac
  done
}
# A password, its Return, a line and its Return as one stream from one program at 30 ms between
# keys, as a person goes straight on typing: nothing waits between the keys but the keyboard.
stream() {  # password line
  need "${2:-}" "a password and a line"
  local keys
  keys="$(keysyms_of "$1") Return $(keysyms_of "$2") Return"
  # shellcheck disable=SC2086 # one word a key
  xdotool key --delay 30 $keys
}
focused_window() { xdotool getactivewindow 2>/dev/null || true; }
has_focus() { need "${1:-}" "a window"; [ "$(focused_window)" = "$1" ]; }
# The window once it has caught up with the keys so far; its picture's signature in last_picture.
# A window that cannot be looked at any more fails the test.
last_picture=
settle() {
  need "$window" "a window"
  look_when_idle "$window" || fail "the window could not be looked at"
  last_picture=$seen
}
# How much of the window is in the accent colour: a switch turned on adds to it.
accent_pixels() { need "$window" "a window"; pixels_where "$window" 'b > r + 60 && b > g + 60'; }
# Tab from the search field until the variable list has the keyboard. Its row lies under the
# accent ring, far longer than the search field's or a button's; the caller reads
# search_focused while the search field has the keyboard. The count is of the window once
# idle: caught up with each Tab.
search_focused=
list_focused() { [ "$(accent_pixels)" -gt $((search_focused + 1200)) ]; }
tab_to_list() {
  need "$search_focused" "the accent with the search field focused"
  press ctrl+f
  settle
  local presses
  for presses in 1 2 3 4 5 6 7 8 9 10; do
    press Tab
    list_focused && return 0
  done
  return 1
}
# The prompt, once it has taken the keyboard and shows its field: the password goes to the
# focused window only. Sets dialog.
dialog=
prompt_ready() {  # screenshot name
  need "${1:-}" "a screenshot name"
  wait_for 60 other_window >/dev/null || fail "no password prompt ($1)"
  dialog=$(other_window)
  wait_for 30 prompt_asks "$dialog" || fail "the password prompt never asked for the password ($1)"
  wait_for 30 has_focus "$dialog" || fail "the password prompt did not take the keyboard ($1)"
  shot "$1"
}
dialog_gone() { need "$dialog" "a prompt"; ! window_shown "$dialog"; }
answer_prompt() {  # screenshot name
  prompt_ready "${1:-}"
  typed "$password"
  press Return
  wait_for 60 dialog_gone || fail "the password prompt stayed ($1)"
  wait_for 60 release_ended || fail "the shell's release did not end ($1)"
}

# A window's place in the desktop's stacking order, counted from the bottom; -1 when the
# window is not in it.
stacking_place() {  # window
  need "${1:-}" "a window"
  local id listed place=0
  id=$(printf '0x%x' "$1")
  for listed in $(xprop -root _NET_CLIENT_LIST_STACKING | sed 's/.*# //; s/,/ /g'); do
    [ "$listed" = "$id" ] && { echo "$place"; return 0; }
    place=$((place + 1))
  done
  echo -1
}
# Whether the window stands below the xterm. A window missing from the stacking order cannot
# be judged: that fails, it never passes.
below_xterm() {  # window what
  need "${2:-}" "a window and what is judged"
  need "$xterm_window" "an xterm"
  local window_place xterm_place
  window_place=$(stacking_place "$1")
  xterm_place=$(stacking_place "$xterm_window")
  [ "$window_place" -ge 0 ] || fail "the window is not in the desktop's stacking order ($2)"
  [ "$xterm_place" -ge 0 ] || fail "the xterm is not in the desktop's stacking order ($2)"
  [ "$window_place" -lt "$xterm_place" ]
}

# In the focused xterm: `hush-warden add NAME --global`, its sheet brought forward over the window,
# SECRET typed into it and the prompt answered; the command must end with status 0.
add_global_from_terminal() {  # NAME SECRET
  need "${2:-}" "a name and a secret"
  typed "hush-warden add $1 --global > ~/add.out 2>&1; echo \"status=\$?\" > ~/add.txt"
  press Return
  wait_for 30 has_focus "$window" || fail "hush-warden add brought no sheet forward"
  wait_for 30 sheet_open || fail "hush-warden add opened no sheet"
  settle
  typed "$2"
  press Return
  answer_prompt prompt-command-line-add
  wait_for 30 test -s "$HOME/add.txt" || fail "hush-warden add did not end"
  has_line "$HOME/add.txt" status=0 || fail "hush-warden add failed: $(cat "$HOME/add.out")"
}
