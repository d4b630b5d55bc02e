# Reads the export stream that `hush-warden-shell-helper shell-export0` prints and
# exports its variables into the running shell. The zsh plugin is built with this file
# inside it and uses it as
#
#   local _hush_warden_stream
#   _hush_warden_stream="$(hush-warden-shell-helper shell-export0 --phase startup)" &&
#     _hush_warden_apply_export_stream "$_hush_warden_stream"
#
# Layout: "HUSHWARDEN2" NUL, then per variable its letter (G or S) NUL, name NUL and
# value NUL, and one more NUL at the end. The stream always ends in a NUL, so the
# trailing-newline trimming of $(...) never reaches a value; NUL is the one byte no
# value holds, so splitting at NUL recovers every value byte for byte.
#
# All or nothing: a stream that does not match the layout exactly exports nothing,
# unsets nothing and returns 1. Every name of our own starts with _hush_warden_, a
# prefix no released variable may carry: `typeset -g` would otherwise assign to a
# same-named local here instead of the shell's variable.
#
# The folder-limited (S) names it exported stay listed in _hush_warden_scoped_names,
# names only. The next stream unsets those it no longer carries, so a folder's
# variables leave with the folder; global ones stay until a stream carries them anew.
_hush_warden_apply_export_stream() {
  emulate -L zsh
  setopt extended_glob
  zmodload -F zsh/parameter +p:parameters 2>/dev/null || return 1
  local -a _hush_warden_fields _hush_warden_carried _hush_warden_scoped
  _hush_warden_fields=("${(@ps:\0:)1}")
  local -i _hush_warden_count=${#_hush_warden_fields} _hush_warden_at=2
  local _hush_warden_name

  # The marker, and the two empty fields the final NULs leave behind.
  if (( _hush_warden_count < 3 )) || [[ $_hush_warden_fields[1] != HUSHWARDEN2 ||
      -n $_hush_warden_fields[-1] || -n $_hush_warden_fields[-2] ]]; then
    return 1
  fi

  # Everything is checked before the first variable is touched.
  while [[ -n $_hush_warden_fields[_hush_warden_at] ]]; do
    (( _hush_warden_at + 2 <= _hush_warden_count - 2 )) || return 1
    [[ $_hush_warden_fields[_hush_warden_at] == [GS] ]] || return 1
    _hush_warden_name=$_hush_warden_fields[_hush_warden_at+1]
    [[ $_hush_warden_name == [A-Za-z_][A-Za-z0-9_]# ]] || return 1
    [[ $_hush_warden_name == (_HUSH_WARDEN_|_hush_warden_|hush_warden_)* ]] && return 1
    (( ${_hush_warden_carried[(Ie)$_hush_warden_name]} )) && return 1
    # Only a name that is unset or a plain string may be set. A special parameter (PATH,
    # IFS, status) would change the shell itself, a read-only one would stop the export
    # half-way, and an integer or float would evaluate the value as arithmetic, where
    # $(...) inside a subscript runs.
    [[ ${parameters[$_hush_warden_name]-} == (|scalar|scalar-export) ]] || return 1
    _hush_warden_carried+=("$_hush_warden_name")
    [[ $_hush_warden_fields[_hush_warden_at] == S ]] && _hush_warden_scoped+=("$_hush_warden_name")
    (( _hush_warden_at += 3 ))
  done
  # The empty field that ends the records must be the one just before the last.
  (( _hush_warden_at == _hush_warden_count - 1 )) || return 1

  for _hush_warden_name in $_hush_warden_scoped_names; do
    (( ${_hush_warden_carried[(Ie)$_hush_warden_name]} )) || unset -- "$_hush_warden_name"
  done
  # Straight from the fields into the shell's variables: no other copy of a value.
  for (( _hush_warden_at = 2; _hush_warden_at < _hush_warden_count - 1; _hush_warden_at += 3 )); do
    typeset -gx -- "$_hush_warden_fields[_hush_warden_at+1]=$_hush_warden_fields[_hush_warden_at+2]"
  done
  typeset -ga _hush_warden_scoped_names
  _hush_warden_scoped_names=("${_hush_warden_scoped[@]}")
}
