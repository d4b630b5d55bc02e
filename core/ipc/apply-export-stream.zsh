# Reads the export stream that `hush-warden-shell-helper shell-export0` prints and
# exports its variables into the running shell. The zsh plugin uses it as
#
#   _hush_warden_stream="$(hush-warden-shell-helper shell-export0 --phase startup)" &&
#     _hush_warden_apply_export_stream "$_hush_warden_stream"
#
# Layout: "HUSHWARDEN2" NUL, then per variable its letter (G or S) NUL, name NUL and
# value NUL, and one more NUL at the end. The stream always ends in a NUL, so the
# trailing-newline trimming of $(...) never reaches a value; NUL is the one byte no
# value holds, so splitting at NUL recovers every value byte for byte.
#
# All or nothing: a stream that does not match the layout exactly exports nothing and
# returns 1. Every name of our own starts with _hush_warden_, a prefix no released
# variable may carry: `typeset -g` would otherwise assign to a same-named local here
# instead of the shell's variable.
_hush_warden_apply_export_stream() {
  emulate -L zsh
  setopt extended_glob
  local -a _hush_warden_fields _hush_warden_names _hush_warden_values
  _hush_warden_fields=("${(@ps:\0:)1}")
  local -i _hush_warden_count=${#_hush_warden_fields} _hush_warden_at=2

  # The marker, and the two empty fields the final NULs leave behind.
  if (( _hush_warden_count < 3 )) || [[ $_hush_warden_fields[1] != HUSHWARDEN2 ||
      -n $_hush_warden_fields[-1] || -n $_hush_warden_fields[-2] ]]; then
    return 1
  fi

  while [[ -n $_hush_warden_fields[_hush_warden_at] ]]; do
    (( _hush_warden_at + 2 <= _hush_warden_count - 2 )) || return 1
    [[ $_hush_warden_fields[_hush_warden_at] == [GS] ]] || return 1
    local _hush_warden_name=$_hush_warden_fields[_hush_warden_at+1]
    [[ $_hush_warden_name == [A-Za-z_][A-Za-z0-9_]# ]] || return 1
    [[ $_hush_warden_name == (_HUSH_WARDEN_|_hush_warden_|hush_warden_)* ]] && return 1
    _hush_warden_names+=("$_hush_warden_name")
    _hush_warden_values+=("$_hush_warden_fields[_hush_warden_at+2]")
    (( _hush_warden_at += 3 ))
  done
  # The empty field that ends the records must be the one just before the last.
  (( _hush_warden_at == _hush_warden_count - 1 )) || return 1

  local -i _hush_warden_index
  for (( _hush_warden_index = 1; _hush_warden_index <= ${#_hush_warden_names}; _hush_warden_index++ )); do
    typeset -gx -- "$_hush_warden_names[_hush_warden_index]=$_hush_warden_values[_hush_warden_index]"
  done
}
