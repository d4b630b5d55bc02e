# Asks this zsh which names it gives a meaning of its own, with every module it ships
# loaded, and which names it or the functions it ships read as code. Run with an empty
# environment, so that nothing the caller exported is taken for the shell's own:
#
#   env -i PATH=/usr/bin:/bin zsh -f probe-zsh-parameters.zsh CANDIDATES WORK
#
# CANDIDATES holds one name a line (the identifiers found in the zsh program and its
# modules); WORK is an empty folder. Writes WORK/found, one "NAME HOW" a line, where HOW is
#   plain          the shell or a loaded module has a parameter of that name, neither
#                  special nor read-only;
#   special        the same, special or read-only, set or not (an unset special such as
#                  ERRNO exists for `typeset -p` alone), also one that is so only in an
#                  interactive shell at its prompt;
#   in-widget      a special parameter inside a line-editor widget;
#   in-completion  a special parameter inside a completion widget;
#   runs           a value of the form path[$(...)] ran its command: when assigned (an
#                  integer parameter evaluates it as arithmetic, whose subscripts run), or
#                  later, at a prompt, after a command, at a change of folder or while
#                  editing a line (the shell reads some names as numbers or prompts then);
#   number         a global that a function zsh ships declares as an integer or a float,
#                  so that its value is evaluated as arithmetic when it is read.
# Every name of this script's own starts with _hwp, and those of the step typer it sources
# with _hwz, which no candidate may take.

source ${${(%):-%x}:A:h}/../../../tests/testkit/zpty-steps.zsh || exit 2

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
  _hwp_names=(${_hwp_names:#_hw[pz]*})
  : >| $_hwp_found
  : >| $_hwp_ran

  # Each name that exists is assigned in a subshell, which leaves this shell as it was.
  for _hwp_n in $_hwp_names; do
    _hwp_t=${parameters[$_hwp_n]-}
    if [[ -z $_hwp_t ]] && ! typeset -p -- $_hwp_n >/dev/null 2>&1; then
      _hwp_undefined+=($_hwp_n)
      continue
    fi
    if [[ -z $_hwp_t || $_hwp_t == *(special|readonly)* ]]; then
      print -r -- "$_hwp_n special"
    else
      print -r -- "$_hwp_n plain"
    fi >> $_hwp_found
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
    '_hwp_dump() { print -rl -- ${(k)parameters[(R)(*special*|*readonly*)]} >| $HOME/$1 }'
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
  _hwz_type_steps _hwp_shell $_hwp_work "${_hwp_steps[@]}" || return 3
  zpty -w _hwp_shell 'exit'
  zpty -d _hwp_shell

  for _hwp_n in ${(u)${(f)"$(<$_hwp_ran)"}}; do print -r -- "$_hwp_n runs"; done >> $_hwp_found
  for _hwp_m in at-prompt in-widget in-completion; do
    [[ -s $_hwp_work/$_hwp_m ]] || { print -u2 "no $_hwp_m parameters"; return 3 }
    for _hwp_n in ${(M)${(f)"$(<$_hwp_work/$_hwp_m)"}:#[A-Za-z_][A-Za-z0-9_]#}; do
      print -r -- "$_hwp_n ${_hwp_m/at-prompt/special}"
    done >> $_hwp_found
  done

  # The globals the shipped functions declare as numbers: `integer -g NAME`, `float -g`,
  # `typeset -gi NAME`, `typeset -g -F NAME`, each word read as the shell would split it.
  local -a _hwp_words _hwp_files
  local _hwp_flags _hwp_w
  _hwp_files=(${^${(M)fpath:#*/zsh/(functions|$ZSH_VERSION/functions)(|/*)}}/*(N.))
  (( ${#_hwp_files} )) || { print -u2 "no shipped functions"; return 3 }
  for _hwp_m in ${_hwp_files:#*.zwc}; do
    for _hwp_line in ${(M)${(f)"$(<$_hwp_m)"}:#*(integer|float|typeset|declare|local)*-*g*}; do
      _hwp_words=(${(z)_hwp_line})
      for (( _hwp_i = 1; _hwp_i <= ${#_hwp_words}; _hwp_i++ )); do
        _hwp_w=$_hwp_words[_hwp_i]
        [[ $_hwp_w == (integer|float|typeset|declare|local) ]] || continue
        _hwp_flags=$_hwp_w
        while [[ $_hwp_words[_hwp_i+1] == [-+][A-Za-z]## ]]; do
          _hwp_flags+=" ${_hwp_words[++_hwp_i]}"
        done
        [[ $_hwp_flags == *-[A-Za-z]#g* && $_hwp_flags == (integer*|float*|*-[A-Za-z]#[iEF]*) ]] || continue
        while [[ $_hwp_words[_hwp_i+1] == [A-Za-z_][A-Za-z0-9_]#(|=*) ]]; do
          print -r -- "${_hwp_words[++_hwp_i]%%=*} number"
        done
      done
    done
  done >> $_hwp_found
}
_hwp_probe "$@"
