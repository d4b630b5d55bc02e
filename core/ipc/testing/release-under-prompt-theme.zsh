# Releases a prompt theme's own globals into an interactive zsh that uses the theme, the
# way a user's .zshrc would have it: the theme chosen first, the plugin's stream reader
# after it. Run as
#
#   env -i PATH=/usr/bin:/bin zsh -f release-under-prompt-theme.zsh READER WORK THEME
#
# READER is the generated export-stream reader, WORK an empty folder (the shell's home),
# THEME one that promptinit offers. prompt_subst is set after the theme, whether it asks
# for it or not, so that whatever a prompt holds is expanded. Every global the theme made
# that the name rule accepts is released with a value that writes its name into WORK/ran
# when it runs, in one stream with two plain variables (HWT_GLOBAL, and HWT_SCOPED limited
# to the folder). The shell then goes through prompts, commands and changes of folder.
# Writes WORK/released (the names sent), WORK/said (what the reader wrote on standard
# error), WORK/status (the reader's status) and WORK/env (what a child process receives,
# NUL-separated). With CONTROL as a fourth argument, adam2's prompt_char is also assigned
# by hand after the release: its run shows that this harness sees one.
# Every name of this script's own, and of what it types into the shell, starts with _hwt.

source ${${(%):-%x}:A:h}/../../../tests/testkit/zpty-steps.zsh || exit 2

_hwt_drive() {
  emulate -L zsh
  local _hwt_reader=${1:A} _hwt_work=${2:A} _hwt_theme=$3 _hwt_control=${4-}
  zmodload zsh/zpty || return 2
  zpty _hwt_shell env -i HOME=$_hwt_work TERM=xterm PATH=/usr/bin:/bin zsh -f -i || return 2
  local -a _hwt_steps
  _hwt_steps=(
    'PS1="> "; autoload -Uz promptinit; promptinit'
    'typeset -A _hwt_before; _hwt_before=(${(kv)parameters})'
    "prompt $_hwt_theme"
    'setopt prompt_subst'
    "source $_hwt_reader"
    # The theme's globals: every parameter that `prompt` made, but the specials and the
    # names the rule refuses, which no stored variable can carry.
    '_hwt_names=(); for _hwt_n in ${(k)parameters}; do (( ${+_hwt_before[$_hwt_n]} )) && continue; [[ $_hwt_n == _hwt* || ${parameters[$_hwt_n]} == *special* ]] && continue; (( ${+_hush_warden_refused_names[$_hwt_n]} )) && continue; [[ $_hwt_n == *[a-z]* ]] && ! _hush_warden_accepts_lower_case_names $_hwt_n && continue; [[ $_hwt_n == $~_hush_warden_refused_pattern ]] && continue; _hwt_names+=($_hwt_n); done; unset _hwt_n'
    'print -rl -- $_hwt_names >| $HOME/released'
    'printf -v _hwt_z "\\0"'
    '_hwt_s="HUSHWARDEN2${_hwt_z}S${_hwt_z}HWT_SCOPED${_hwt_z}s${_hwt_z}G${_hwt_z}HWT_GLOBAL${_hwt_z}g"'
    'for _hwt_n in $_hwt_names; do _hwt_s+="${_hwt_z}G${_hwt_z}${_hwt_n}${_hwt_z}path[\$(print -r -- $_hwt_n >> \$HOME/ran)]"; done; _hwt_s+="$_hwt_z$_hwt_z"; unset _hwt_n'
    '_hush_warden_apply_export_stream "$_hwt_s" 2>>| $HOME/said; print $? >| $HOME/status'
    # A second stream: the names already left alone are not said again.
    '_hush_warden_apply_export_stream "$_hwt_s" 2>>| $HOME/said'
    'unset _hwt_s _hwt_z _hwt_before'
  )
  if [[ -n $_hwt_control ]]; then
    _hwt_steps+=('typeset -g -- "prompt_char=path[\$(print -r -- prompt_char >> \$HOME/ran)]"')
  fi
  _hwt_steps+=(
    'true'
    'cd /'
    'cd ~'
    'print -rn -- partial'
    'env -0 >| $HOME/env'
  )
  _hwz_type_steps _hwt_shell $_hwt_work "${_hwt_steps[@]}" || return 3
  zpty -w _hwt_shell 'exit'
  zpty -d _hwt_shell
  return 0
}
_hwt_drive "$@"
