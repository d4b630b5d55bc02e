# Asks this zsh which names it gives a meaning of its own, with every module it ships
# loaded, and which names it or the functions it ships run, evaluate or write into. Run
# with an empty environment, so that nothing the caller exported is taken for the shell's
# own:
#
#   env -i PATH=/usr/bin:/bin zsh -f probe-zsh-parameters.zsh CANDIDATES HELD WORK READER
#
# CANDIDATES holds one name a line (the identifiers found in the zsh program, its modules
# and the functions it ships); HELD the names never to release, those the rule refuses for
# a reason it states (a hook list such as precmd_functions, released, would stop the
# prompt's hooks and hide what they run); WORK is an empty folder; READER is the plugin's
# stream reader built with a table that refuses none of the candidates. Writes WORK/found, one
# "NAME HOW" a line, where HOW is
#   plain          the shell or a loaded module has a parameter of that name, neither
#                  special nor read-only;
#   special        the same, special or read-only, set or not (an unset special such as
#                  ERRNO exists for `typeset -p` alone), also one that is so only in an
#                  interactive shell at its prompt;
#   in-widget      a special parameter inside a line-editor widget;
#   in-completion  a special parameter inside a completion widget;
#   start-plain    a plain string zsh has set by the time the startup files run, with
#   replaced/kept  what the reader does with a released value for it;
#   runs           a released value ran: every name that is not special is released, the
#                  way the plugin does, through READER, into interactive shells on a
#                  terminal, with values of three shapes (see probe-session.zsh): one that
#                  runs when evaluated as a number, as code or as a prompt, one that runs
#                  as a mail message, and the path of a program that runs when started or
#                  sourced. The shells then go through what a user's session does:
#                  prompts, commands, changes of folder, `time`, the line editor's widgets
#                  and completion, fc and edit-command-line with the editor unset, and a
#                  mailbox that grows between two mail checks; and every prompt theme that
#                  promptinit offers, set up before a release, and set up after one with
#                  the names folder-limited and the folder left and entered again. Names
#                  that ran are held back and the shells go through it again, so a name
#                  one reads before another (FCEDIT before EDITOR) hides nothing;
#   number         a global that a function zsh ships declares as an integer or a float,
#                  so that its value is evaluated as arithmetic when it is read;
#   writes         a global that a function zsh ships writes into or sources as a file
#                  and never sets itself.
# Every name of this script's own starts with _hwp, and those of the step typer it sources
# with _hwz, which no candidate may take.

source ${${(%):-%x}:A:h}/../../../tests/testkit/zpty-steps.zsh || exit 2

typeset -g _hwp_here=${${(%):-%x}:A:h}

# One interactive shell on a terminal, through the steps of one session: LABEL names it
# (base, mail, program, or THEME-before / THEME-after), SHAPE is the values' shape. WORK
# holds the names to release; the shell's runs land in WORK/ran.
_hwp_session() {
  emulate -L zsh
  local _hwp_work=$1 _hwp_label=$2 _hwp_shape=$3 _hwp_reader=$4 _hwp_theme
  local -a _hwp_steps
  zmodload zsh/zpty || return 2
  zpty _hwp_shell env -i HOME=$_hwp_work TERM=xterm PATH=/usr/bin:/bin zsh -f -i || return 2
  # Every prompt a theme sets, not only the first: a line continued (PS2, which the typer's
  # next line completes), select's question (PS3, answered on the terminal by the step's
  # second line), a trace (PS4), and the first line again on a terminal too narrow for
  # it, which some themes build another way.
  local -a _hwp_prompts
  _hwp_prompts=(
    'true \'
    $'select _hwp_x in a; do break; done\n1'
    '(setopt xtrace; true)'
    'stty cols 4; kill -WINCH $$'
    'true'
    'stty cols 80; kill -WINCH $$'
    'true'
  )
  _hwp_steps=("source $_hwp_here/probe-session.zsh $_hwp_work $_hwp_shape $_hwp_reader" 'PS1="> "; MAILCHECK=1')
  case $_hwp_label in
    (base)
      _hwp_steps+=(
        '_hwp_start_plain'
        'for m in $^module_path/zsh/**/*.so(N); do zmodload -- ${${m#${module_path[1]}/}%.so}; done >/dev/null 2>&1; unset m'
        # What a user's setup may turn on that makes the shell read more: a prompt's
        # $(...), the folder stack, watch's reports, a completion list that scrolls (it
        # reads MENUSCROLL).
        'setopt prompt_subst auto_pushd; watch=(all); LISTPROMPT='"''"'; MENUSELECT=0'
        '_hwp_dump() { print -rl -- ${(k)parameters[(R)(*special*|*readonly*)]} >| $HOME/$1 }'
        '_hwp_w() { _hwp_dump in-widget }; zle -N _hwp_w; bindkey "^Xa" _hwp_w'
        '_hwp_c() { _hwp_dump in-completion }; zle -C _hwp_c complete-word _hwp_c; bindkey "^Xb" _hwp_c'
        '_hwp_dump at-prompt'
        '_hwp_release G'
        'true'
        '/bin/true'
        'print -n partial'
        'cd /; cd -'
        'time true'
        'sleep 1'
        $'\C-xa'
        $'\C-xb'
        $'ls /b\t\t\C-u'
        'print -r -- fc-target'
        'fc'
        $'print -r -- edited\C-x\C-e'
      ) ;;
    (mail)
      _hwp_steps+=('_hwp_release G' 'sleep 2' 'print -r -- mail >> $HOME/mbox' 'sleep 2' 'true') ;;
    (program)
      _hwp_steps+=(
        'setopt prompt_subst'
        '_hwp_release G'
        'true'
        '/bin/true'
        'cd /; cd -'
        'time true'
        'print -r -- fc-target'
        'fc'
        $'print -r -- edited\C-x\C-e'
      ) ;;
    (*-before)
      _hwp_theme=${_hwp_label%-before}
      _hwp_steps+=(
        "autoload -Uz promptinit; promptinit; prompt $_hwp_theme"
        'setopt prompt_subst'
        '_hwp_release G'
        'true'
        'cd /; cd -'
        'print -n partial'
        "${_hwp_prompts[@]}"
      ) ;;
    (*-after)
      # Set up after a release into a shell opened in a folder that grants every name,
      # then the folder left and entered again.
      _hwp_theme=${_hwp_label%-after}
      _hwp_steps+=(
        '_hwp_release S'
        "autoload -Uz promptinit; promptinit; prompt $_hwp_theme"
        'setopt prompt_subst'
        'true'
        '_hwp_release none'
        'true'
        '_hwp_release S'
        'true'
        'cd /; cd -'
        'print -n partial'
        "${_hwp_prompts[@]}"
      ) ;;
  esac
  _hwz_type_steps _hwp_shell $_hwp_work "${_hwp_steps[@]}" || return 3
  zpty -w _hwp_shell 'exit'
  zpty -d _hwp_shell
  [[ ! -e $_hwp_work/failed ]] || { print -u2 "$_hwp_label: $(<$_hwp_work/failed)"; return 3 }
  if [[ $_hwp_shape == program ]]; then
    # A program that something wrote into has grown.
    local _hwp_n
    local -i _hwp_i=0
    for _hwp_n in ${(f)"$(<$_hwp_work/names)"}; do
      [[ "$(<$_hwp_work/b/$(( ++_hwp_i )))" == "#!/bin/sh"$'\n'"echo $_hwp_n >> \"\$HOME/ran\"" ]] ||
        print -r -- $_hwp_n >> $_hwp_work/ran
    done
  fi
  return 0
}

# Runs the sessions given as LABEL:SHAPE, in rounds: each gets every releasable name that
# no session has run yet (for a theme session, only the words of the shipped functions),
# and a session that ran a new name goes round again without it, since a name the shell
# reads first (FCEDIT before EDITOR) hides the one after it. Uses the caller's
# _hwp_releasable, _hwp_function_words, _hwp_work and _hwp_reader, and adds the names that
# ran to its _hwp_ran_names (a set: name -> 1). PHASE prefixes the folders.
_hwp_rounds() {
  local _hwp_phase=$1 _hwp_s _hwp_dir _hwp_label _hwp_shape _hwp_n
  shift
  local -a _hwp_active _hwp_batch _hwp_held _hwp_next _hwp_new
  local -i _hwp_round _hwp_i _hwp_width=$(( $(nproc) < 8 ? $(nproc) : 8 ))
  local -i _hwz_step_seconds=120
  _hwp_active=("$@")
  for (( _hwp_round = 1; _hwp_round <= 4 && ${#_hwp_active}; _hwp_round++ )); do
    _hwp_held=(${(k)_hwp_ran_names})
    for _hwp_s in $_hwp_active; do
      _hwp_label=${_hwp_s%%:*} _hwp_shape=${_hwp_s#*:}
      _hwp_dir=$_hwp_work/$_hwp_phase$_hwp_round-$_hwp_label
      mkdir -p $_hwp_dir || return 2
      if [[ $_hwp_label == *-(before|after) ]]; then
        print -rl -- ${${_hwp_releasable:*_hwp_function_words}:|_hwp_held} >| $_hwp_dir/names
      else
        print -rl -- ${_hwp_releasable:|_hwp_held} >| $_hwp_dir/names
      fi
      if [[ $_hwp_shape == program ]]; then
        mkdir $_hwp_dir/b || return 2
        _hwp_i=0
        for _hwp_n in ${(f)"$(<$_hwp_dir/names)"}; do
          print -r -- "#!/bin/sh"$'\n'"echo $_hwp_n >> \"\$HOME/ran\"" >| $_hwp_dir/b/$(( ++_hwp_i ))
        done
        chmod 755 $_hwp_dir/b/*(N) || return 2
      fi
    done
    # As many shells at a time as there are processors, up to eight: a release of every
    # name keeps one busy for seconds, and a step has two minutes to end.
    for (( _hwp_i = 1; _hwp_i <= ${#_hwp_active}; _hwp_i += _hwp_width )); do
      _hwp_batch=(${_hwp_active[_hwp_i,_hwp_i+_hwp_width-1]})
      for _hwp_s in $_hwp_batch; do
        _hwp_dir=$_hwp_work/$_hwp_phase$_hwp_round-${_hwp_s%%:*}
        _hwp_session $_hwp_dir ${_hwp_s%%:*} ${_hwp_s#*:} $_hwp_reader 2>>| $_hwp_dir/errors &
      done
      wait
    done
    _hwp_next=()
    for _hwp_s in $_hwp_active; do
      _hwp_dir=$_hwp_work/$_hwp_phase$_hwp_round-${_hwp_s%%:*}
      [[ -s $_hwp_dir/errors ]] && { print -u2 -r -- "${_hwp_s%%:*}: $(<$_hwp_dir/errors)"; return 3 }
      [[ -s $_hwp_dir/ran ]] || continue
      # New to this round: another session may have run the same name in it.
      _hwp_new=(${(u)${(f)"$(<$_hwp_dir/ran)"}:|_hwp_held})
      (( ${#_hwp_new} )) || continue
      for _hwp_n in $_hwp_new; do _hwp_ran_names[$_hwp_n]=1; done
      _hwp_next+=($_hwp_s)
    done
    _hwp_active=($_hwp_next)
  done
  return 0
}

_hwp_probe() {
  emulate -L zsh
  setopt extended_glob no_nomatch
  local _hwp_candidates=${1:A} _hwp_held_file=${2:A} _hwp_work=${3:A} _hwp_reader=${4:A} _hwp_n _hwp_t _hwp_m _hwp_i _hwp_line
  local _hwp_found=$_hwp_work/found _hwp_ran=$_hwp_work/ran
  zmodload zsh/parameter zsh/zpty || return 2
  for _hwp_m in $^module_path/zsh/**/*.so(N); do
    zmodload -- ${${_hwp_m#${module_path[1]}/}%.so}
  done >/dev/null 2>&1
  local -aU _hwp_names _hwp_releasable
  _hwp_names=(${(M)${(f)"$(<$_hwp_candidates)"}:#[A-Za-z_][A-Za-z0-9_]#})
  for _hwp_m in $(zmodload); do
    _hwp_names+=(${${(M)$(zmodload -lF $_hwp_m 2>/dev/null)##+p:*}#+p:})
  done
  _hwp_names=(${_hwp_names:#_hw[pz]*})
  : >| $_hwp_found
  : >| $_hwp_ran

  # Each name that exists is assigned in a subshell, which leaves this shell as it was.
  # Every one that is not special is released into the sessions below.
  for _hwp_n in $_hwp_names; do
    _hwp_t=${parameters[$_hwp_n]-}
    if [[ -z $_hwp_t ]] && ! typeset -p -- $_hwp_n >/dev/null 2>&1; then
      _hwp_releasable+=($_hwp_n)
      continue
    fi
    if [[ -z $_hwp_t || $_hwp_t == *(special|readonly)* ]]; then
      print -r -- "$_hwp_n special"
    else
      print -r -- "$_hwp_n plain"
      _hwp_releasable+=($_hwp_n)
    fi >> $_hwp_found
    ( typeset -g -- "$_hwp_n=path[\$(print -r -- $_hwp_n >> $_hwp_ran)]" ) >/dev/null 2>&1 </dev/null
  done

  local -a _hwp_never
  _hwp_never=(${(f)"$(<$_hwp_held_file)"})
  _hwp_releasable=(${_hwp_releasable:|_hwp_never})

  # The words of the functions zsh ships outside completion: all a prompt theme's own
  # code can read. The theme sessions release only these.
  local -a _hwp_files _hwp_function_words _hwp_themes
  _hwp_files=(${^${(M)fpath:#*/zsh/(functions|$ZSH_VERSION/functions)(|/*)}}/*(N.))
  (( ${#_hwp_files} )) || { print -u2 "no shipped functions"; return 3 }
  for _hwp_m in ${${_hwp_files:#*.zwc}:#*/Completion/*}; do
    _hwp_function_words+=(${(u)${=${(f)"$(<$_hwp_m)"}//[^A-Za-z0-9_]/ }})
  done
  _hwp_function_words=(${(u)_hwp_function_words})
  _hwp_themes=(${=$(zsh -fc 'autoload -Uz promptinit; promptinit; print -r -- $prompt_themes')})
  (( ${#_hwp_themes} )) || { print -u2 "promptinit offered no themes"; return 3 }

  # The base session goes first, alone: a value that fails as a number where the shell
  # reads it before every prompt (PERIOD, TMOUT) ends that prompt's work early, hiding
  # the mail check and the prompt's hooks, so the names it finds are held back from every
  # later session.
  local -A _hwp_ran_names
  _hwp_rounds a base:arithmetic || return
  _hwp_rounds b mail:mail program:program ${^_hwp_themes}-before:arithmetic ${^_hwp_themes}-after:arithmetic ||
    return
  for _hwp_n in ${(u)${(f)"$(<$_hwp_ran)"}} ${(k)_hwp_ran_names}; do print -r -- "$_hwp_n runs"; done >> $_hwp_found
  for _hwp_m in at-prompt in-widget in-completion; do
    [[ -s $_hwp_work/a1-base/$_hwp_m ]] || { print -u2 "no $_hwp_m parameters"; return 3 }
    for _hwp_n in ${(M)${(f)"$(<$_hwp_work/a1-base/$_hwp_m)"}:#[A-Za-z_][A-Za-z0-9_]#}; do
      print -r -- "$_hwp_n ${_hwp_m/at-prompt/special}"
    done >> $_hwp_found
  done
  [[ -s $_hwp_work/a1-base/start ]] || { print -u2 "no plain parameters at start"; return 3 }
  cat $_hwp_work/a1-base/start >> $_hwp_found

  # The shipped functions: the globals they declare as numbers (`integer -g NAME`, `float
  # -g`, `typeset -gi NAME`, `typeset -g -F NAME`, each word read as the shell would split
  # it), and those they write into or source as a file without ever setting them: a
  # redirection or a `source` / `.` whose word is that parameter.
  local -a _hwp_words
  local _hwp_flags _hwp_w _hwp_text
  for _hwp_m in ${_hwp_files:#*.zwc}; do
    _hwp_text="$(<$_hwp_m)"
    for _hwp_line in ${(M)${(f)_hwp_text}:#*(integer|float|typeset|declare|local)*-*g*}; do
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
    for _hwp_line in ${(f)_hwp_text}; do
      _hwp_words=(${(z)_hwp_line})
      for (( _hwp_i = 1; _hwp_i < ${#_hwp_words}; _hwp_i++ )); do
        [[ $_hwp_words[_hwp_i] == ((|[0-9\&])\>(|\>)(|[\|!])|source|.) ]] || continue
        [[ $_hwp_words[_hwp_i+1] == (#b)(|\")\$(|\{)([A-Za-z_][A-Za-z0-9_]#)* ]] || continue
        _hwp_n=$match[3]
        # Set or declared anywhere in the file: the function's own.
        [[ $_hwp_text == (|*[^A-Za-z0-9_\$])$_hwp_n(|\[*\])(|+)=* ]] && continue
        [[ $_hwp_text == *(local|typeset|declare|integer|float|readonly|for|read|zparseopts|getopts|vared)[^$'\n'\;\#]#[^A-Za-z0-9_]$_hwp_n([^A-Za-z0-9_]*|) ]] && continue
        print -r -- "$_hwp_n writes"
      done
    done
  done >> $_hwp_found
}
_hwp_probe "$@"
