# Sourced, as `source probe-session.zsh WORK SHAPE READER`, inside the interactive zsh that
# probe-zsh-parameters.zsh drives on a terminal. Defines what that shell needs to release
# the names listed in WORK/names the way the plugin would, through the stream reader
# READER, each with a value of one SHAPE that writes the name's place in that list, N,
# into WORK/ran when it runs:
#   arithmetic  path[$(...)]: runs when the value is evaluated as a number (the subscript),
#               as code (eval, a command line such as fc's editor) or as a prompt under
#               prompt_subst;
#   mail        FILE?$(...): zsh's mail check expands the text after a "?" as the message
#               of a mailbox that grew, FILE being WORK/mbox;
#   program     ./b/N, the Nth name's script (the shell stays in WORK, its home), which
#               appends N to WORK/ran when it is run as a program or sourced, and grows
#               when something writes into it.
# N is written with five digits, so that every value of a shape is as long as every other:
# a value's length decides nothing (a prompt theme that lays out a line by its length
# would otherwise run one name's value only because another's is long). The values are
# short: every name is exported at once, and the environment of each program the shell
# starts must stay within the kernel's limit.
# Every name of its own starts with _hwp, which no candidate takes.

typeset -g _hwp_work=$1 _hwp_shape=$2
cd $_hwp_work || return 2
source $3 || return 2
zmodload zsh/parameter || return 2

# An editor that is never set must not open a real one on this terminal: fc and the
# widgets fall back to vi.
vi() { : }
autoload -Uz edit-command-line
zle -N edit-command-line
bindkey '^X^E' edit-command-line

_hwp_value() {
  case $_hwp_shape in
    (arithmetic) REPLY="path[\$(print ${(l:5::0:)1}>>~/ran)]" ;;
    (mail) REPLY="mbox?\$(print ${(l:5::0:)1}>>~/ran)" ;;
    (program) REPLY=./b/${(l:5::0:)1} ;;
  esac
}

# Streams of every listed name the reader can take (the names the shell holds as special,
# read-only or exported non-strings would make it refuse a stream whole; the probe judges
# those apart), a few hundred names each, as the application sends at most. KIND is G
# (global), S (folder-limited) or "none" for a stream that carries nothing, as at a change
# into a folder without variables, which unsets every folder-limited name. Each stream is
# told of no earlier folder-limited name, so that it unsets none of them; the reader is
# told of them all once the last is applied.
_hwp_release() {
  local _hwp_kind=$1 _hwp_n _hwp_z=$'\0' REPLY
  local -i _hwp_i=0 _hwp_at
  local -a _hwp_records _hwp_scoped
  if [[ $_hwp_kind != none ]]; then
    for _hwp_n in ${(f)"$(<$_hwp_work/names)"}; do
      (( ++_hwp_i ))
      case ${parameters[$_hwp_n]-} in
        ('') typeset -p -- $_hwp_n >/dev/null 2>&1 && continue ;;
        (scalar-export) ;;
        (*special*|*readonly*|*export*) continue ;;
      esac
      _hwp_value $_hwp_i
      _hwp_records+=("$_hwp_kind$_hwp_z$_hwp_n$_hwp_z$REPLY$_hwp_z")
    done
  fi
  for (( _hwp_at = 1; _hwp_at == 1 || _hwp_at <= ${#_hwp_records}; _hwp_at += 256 )); do
    [[ $_hwp_kind == none ]] || _hush_warden_scoped_names=()
    _hush_warden_apply_export_stream "HUSHWARDEN2$_hwp_z${(j::)_hwp_records[_hwp_at,_hwp_at+255]}$_hwp_z" 2>/dev/null ||
      print -r -- "the reader refused a stream" >>| $_hwp_work/failed
    _hwp_scoped+=($_hush_warden_scoped_names)
    _hush_warden_scoped_names=()
  done
  _hush_warden_scoped_names=($_hwp_scoped)
}

# The plain strings zsh has set by the time a user's startup files run, each with what the
# reader does with a value for it: replaced (exported) or kept (the shell's own stays).
_hwp_start_plain() {
  local _hwp_n
  for _hwp_n in ${(k)parameters[(R)scalar]}; do
    [[ $_hwp_n == (_hwp|_hush_warden_)* ]] && continue
    print -r -- "$_hwp_n start-plain"
    if ( _hush_warden_apply_export_stream "HUSHWARDEN2"$'\0'G$'\0'$_hwp_n$'\0'probe$'\0\0' 2>/dev/null &&
         [[ ${parameters[$_hwp_n]} == scalar-export && ${(P)_hwp_n} == probe ]] ); then
      print -r -- "$_hwp_n replaced"
    else
      print -r -- "$_hwp_n kept"
    fi
  done >> $_hwp_work/start
}

# What the completion system, the widgets and zsh-mime-setup run when the steps reach them,
# assigned by hand: each writes its name into WORK/ran, or the steps showed nothing.
_hwp_canaries() {
  # A pager shows its file, or what it is given on input: never the terminal's keys.
  print -r -- "#!/bin/sh"$'\n'"echo _sort_tags >> \"\$HOME/ran\"" >| $_hwp_work/canary-_sort_tags
  print -r -- "#!/bin/sh"$'\n''echo PAGER >> "$HOME/ran"; if [ $# -gt 0 ]; then cat "$@"; else cat; fi' >| $_hwp_work/canary-PAGER
  chmod 755 $_hwp_work/canary-_sort_tags $_hwp_work/canary-PAGER
  typeset -g _sort_tags=$_hwp_work/canary-_sort_tags PAGER=$_hwp_work/canary-PAGER
  typeset -g debug_fd="path[\$(print debug_fd >> ~/ran)]" __savecursor="path[\$(print __savecursor >> ~/ran)]"
  typeset -g _read_comp="x;print _read_comp >> ~/ran" __searching=zle-line-init
}
