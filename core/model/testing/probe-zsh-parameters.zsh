# Asks this zsh which names it gives a meaning of its own, with every module it ships
# loaded, and which names it reads as code. Run with an empty environment, so that nothing
# the caller exported is taken for the shell's own:
#
#   env -i PATH=/usr/bin:/bin zsh -f probe-zsh-parameters.zsh CANDIDATES WORK
#
# CANDIDATES holds one name a line (the identifiers found in the zsh program and its
# modules); WORK is an empty folder. Writes WORK/found, one "NAME HOW" a line, where HOW is
#   defined        the shell or a loaded module has a parameter of that name, set or not
#                  (an unset special such as ERRNO exists for `typeset -p` alone);
#   in-widget      a special parameter inside a line-editor widget;
#   in-completion  a special parameter inside a completion widget;
#   runs           a value of the form path[$(...)] ran its command: when assigned (an
#                  integer parameter evaluates it as arithmetic, whose subscripts run), or
#                  later, at a prompt, after a command, at a change of folder or while
#                  editing a line (the shell reads some names as numbers or prompts then).
# Every name of this script's own starts with _hwp, which no candidate may take.

_hwp_probe() {
  emulate -L zsh
  setopt extended_glob no_nomatch
  local _hwp_candidates=${1:A} _hwp_work=${2:A} _hwp_n _hwp_t _hwp_m _hwp_i _hwp_line
  local _hwp_found=$_hwp_work/found _hwp_ran=$_hwp_work/ran
  zmodload zsh/parameter zsh/zpty || return 2
  for _hwp_m in $^module_path/zsh/**/*.so(N); do
    zmodload -- ${${_hwp_m#${module_path[1]}/}%.so}
  done >/dev/null 2>&1
  local -aU _hwp_names _hwp_undefined
  _hwp_names=(${(M)${(f)"$(<$_hwp_candidates)"}:#[A-Za-z_][A-Za-z0-9_]#})
  for _hwp_m in $(zmodload); do
    _hwp_names+=(${${(M)$(zmodload -lF $_hwp_m 2>/dev/null)##+p:*}#+p:})
  done
  _hwp_names=(${_hwp_names:#_hwp*})
  : >| $_hwp_found
  : >| $_hwp_ran

  # Each name that exists is assigned in a subshell, which leaves this shell as it was.
  for _hwp_n in $_hwp_names; do
    _hwp_t=${parameters[$_hwp_n]-}
    if [[ -z $_hwp_t ]] && ! typeset -p -- $_hwp_n >/dev/null 2>&1; then
      _hwp_undefined+=($_hwp_n)
      continue
    fi
    print -r -- "$_hwp_n defined" >> $_hwp_found
    ( typeset -g -- "$_hwp_n=path[\$(print -r -- $_hwp_n >> $_hwp_ran)]" ) >/dev/null 2>&1 </dev/null
  done

  # Every other name is exported, with a value that names itself when it runs, into an
  # interactive zsh on a terminal that then goes through what a user's session does.
  for _hwp_n in $_hwp_undefined; do
    print -r -- "export $_hwp_n='path[\$(print -r -- $_hwp_n >> $_hwp_ran)]'"
  done >| $_hwp_work/plant.zsh
  zpty _hwp_shell env -i HOME=$_hwp_work TERM=xterm PATH=/usr/bin:/bin zsh -f -i || return 2
  local -a _hwp_steps
  _hwp_steps=(
    'for m in $^module_path/zsh/**/*.so(N); do zmodload -- ${${m#${module_path[1]}/}%.so}; done >/dev/null 2>&1; unset m'
    'setopt prompt_subst auto_pushd; watch=(all); PS1="> "'
    '_hwp_dump() { print -rl -- ${(k)parameters[(R)*special*]} >| $HOME/$1 }'
    '_hwp_w() { _hwp_dump in-widget }; zle -N _hwp_w; bindkey "^Xa" _hwp_w'
    '_hwp_c() { _hwp_dump in-completion }; zle -C _hwp_c complete-word _hwp_c; bindkey "^Xb" _hwp_c'
    '_hwp_dump at-prompt'
    "source $_hwp_work/plant.zsh"
    'true'
    '/bin/true'
    'print -n partial'
    'cd /; cd -'
    'time true'
    'sleep 1'
    $'\C-xa'
    $'\C-xb'
    $'ls /b\t\t\C-u'
  )
  local -i _hwp_wait
  for _hwp_i in {1..${#_hwp_steps}}; do
    zpty -w _hwp_shell "$_hwp_steps[_hwp_i]"
    zpty -w _hwp_shell ": >| \$HOME/step-$_hwp_i"
    for (( _hwp_wait = 0; _hwp_wait < 600; _hwp_wait++ )); do
      [[ -e $_hwp_work/step-$_hwp_i ]] && break
      sleep 0.05
    done
    while zpty -rt _hwp_shell _hwp_line; do :; done
    [[ -e $_hwp_work/step-$_hwp_i ]] || { print -u2 "step $_hwp_i never ended"; return 3 }
  done
  zpty -w _hwp_shell 'exit'
  zpty -d _hwp_shell

  for _hwp_n in ${(u)${(f)"$(<$_hwp_ran)"}}; do print -r -- "$_hwp_n runs"; done >> $_hwp_found
  for _hwp_m in in-widget in-completion; do
    [[ -s $_hwp_work/$_hwp_m ]] || { print -u2 "no $_hwp_m parameters"; return 3 }
    for _hwp_n in ${(M)${(f)"$(<$_hwp_work/$_hwp_m)"}:#[A-Za-z_][A-Za-z0-9_]#}; do
      print -r -- "$_hwp_n $_hwp_m"
    done >> $_hwp_found
  done
}
_hwp_probe "$@"
