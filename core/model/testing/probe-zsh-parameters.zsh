# Asks this zsh which names it gives a meaning of its own, with every module it ships
# loaded, and which names it or the functions it ships run, evaluate or write into. Run
# with an empty environment, so that nothing the caller exported is taken for the shell's
# own:
#
#   env -i PATH=/usr/bin:/bin zsh -f probe-zsh-parameters.zsh CANDIDATES HELD WORK READER
#
# CANDIDATES holds one name a line (the identifiers found in the zsh program, its modules
# and the functions it ships); HELD the names never to release, those the rule refuses for
# a reason it states or the functions' text shows (a hook list such as precmd_functions,
# released, would stop the prompt's hooks and hide what they run); WORK is an empty folder; READER is the plugin's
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
#                  mailbox that grows between two mail checks; every prompt theme that
#                  promptinit offers, set up before a release, and set up after one with
#                  the names folder-limited and the folder left and entered again; and,
#                  with Debian's own startup files read, the completion system, the
#                  beginning-search widgets and zsh-mime-setup set up before a release and
#                  after one (the folder then left and entered again): Tab on completions
#                  that ask a program (kill, git checkout), that go through tags (ls) and
#                  that splice a value into a spec (logger -t), Ctrl-X Ctrl-R, Up and Down
#                  at a fresh prompt and after a prefix, Alt-h on a builtin, and a file
#                  opened through its type. There, names the table refuses are assigned by
#                  hand with values that run (debug_fd, _sort_tags, __searching with
#                  __savecursor, _read_comp, PAGER, USER), so that what shows them run
#                  shows the steps did reach that code. Names that ran
#                  are held back and the shells go through it again, so a name one reads
#                  before another (FCEDIT before EDITOR) hides nothing.
# What the functions zsh ships read is not asked here: the test reads their text
# (ShippedFunctionReads), and holds back what that shows.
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
  if [[ $_hwp_label == complete-* ]]; then
    # Debian's own startup files (/etc/zsh): its zshrc autoloads run-help and, on an xterm,
    # sets up zle-line-init.
    zpty _hwp_shell env -i HOME=$_hwp_work TERM=xterm PATH=/usr/bin:/bin zsh -i || return 2
  else
    zpty _hwp_shell env -i HOME=$_hwp_work TERM=xterm PATH=/usr/bin:/bin zsh -f -i || return 2
  fi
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
  # The completion system, the widgets and zsh-mime-setup as a user's .zshrc sets them up,
  # with what must run when they are reached assigned by hand; then the keys that reach
  # them, each line emptied by Ctrl-U before it is entered.
  local -a _hwp_setup _hwp_keys
  _hwp_setup=(
    'autoload -Uz compinit; compinit -u -D'
    'autoload -Uz up-line-or-beginning-search down-line-or-beginning-search; zle -N up-line-or-beginning-search; zle -N down-line-or-beginning-search'
    'bindkey "\eOA" up-line-or-beginning-search; bindkey "\eOB" down-line-or-beginning-search'
    'print -r -- "text/plain; cat %s; copiousoutput" >| ~/.mailcap; print -r -- "text/plain txt" >| ~/.mime.types; : >| notes.txt'
    'autoload -Uz zsh-mime-setup; zsh-mime-setup'
    # _logger puts USER into the argument spec of logger's -t: a colon in it ends the message, and
    # what follows is an action the completion system evaluates. Before the canaries, whose
    # _sort_tags would leave the completion no tags to run actions for.
    "USER='x:\$(print USER >> ~/ran)'"
    $'logger -t \t\C-u'
    '_hwp_canaries'
  )
  _hwp_keys=(
    $'kill \t\C-u'
    $'git checkout \t\C-u'
    $'ls \t\C-u'
    $'\C-x\C-r\C-u'
    'true'
    $'\eOA\C-u'
    $'\eOB\C-u'
    $'ec\eOA\eOB\C-u'
    $'cd\eh'
    'notes.txt'
  )
  _hwp_steps=("source $_hwp_here/probe-session.zsh $_hwp_work $_hwp_shape $_hwp_reader" 'PS1="> "; MAILCHECK=1')
  case $_hwp_label in
    (complete-before*)
      _hwp_steps+=("${_hwp_setup[@]}" '_hwp_release G' "${_hwp_keys[@]}") ;;
    (complete-after*)
      _hwp_steps+=('_hwp_release S' "${_hwp_setup[@]}" "${_hwp_keys[@]}" '_hwp_release none' '_hwp_release S'
        "${_hwp_keys[@]}") ;;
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
      (( ++_hwp_i ))
      [[ "$(<$_hwp_work/b/${(l:5::0:)_hwp_i})" == "#!/bin/sh"$'\n'"echo ${(l:5::0:)_hwp_i} >> \"\$HOME/ran\"" ]] ||
        print -r -- $_hwp_n >> $_hwp_work/ran
    done
  fi
  return 0
}

# Runs the sessions given as LABEL:SHAPE, in rounds: each gets every releasable name that
# no session has run yet (for a theme session, only the words of the shipped functions
# outside completion; for a completion session with program paths, only the words of the
# shipped functions), and a session that ran a new name goes round again without it,
# since a name the shell reads first (FCEDIT before EDITOR) hides the one after it. Uses
# the caller's _hwp_releasable, _hwp_function_words, _hwp_all_function_words, _hwp_work
# and _hwp_reader, and adds the names that ran to its _hwp_ran_names (a set: name -> 1).
# PHASE prefixes the folders.
_hwp_rounds() {
  local _hwp_phase=$1 _hwp_s _hwp_dir _hwp_label _hwp_shape _hwp_n
  shift
  local -a _hwp_active _hwp_batch _hwp_held _hwp_next _hwp_new _hwp_list _hwp_canaries
  _hwp_canaries=(debug_fd _sort_tags PAGER __savecursor _read_comp USER)
  local -i _hwp_round _hwp_i _hwp_width=$(( $(nproc) < 8 ? $(nproc) : 8 ))
  local -i _hwz_step_seconds=120
  _hwp_active=("$@")
  for (( _hwp_round = 1; _hwp_round <= 4 && ${#_hwp_active}; _hwp_round++ )); do
    _hwp_held=(${(k)_hwp_ran_names})
    for _hwp_s in $_hwp_active; do
      _hwp_label=${_hwp_s%%:*} _hwp_shape=${_hwp_s#*:}
      _hwp_dir=$_hwp_work/$_hwp_phase$_hwp_round-$_hwp_label
      mkdir -p $_hwp_dir || return 2
      if [[ $_hwp_label == complete-*-program ]]; then
        # A program's path matters only where a function runs or sources a value: those
        # are words of the functions' text.
        print -rl -- ${${_hwp_releasable:*_hwp_all_function_words}:|_hwp_held} >| $_hwp_dir/names
      elif [[ $_hwp_label != complete-* && $_hwp_label == *-(before|after) ]]; then
        print -rl -- ${${_hwp_releasable:*_hwp_function_words}:|_hwp_held} >| $_hwp_dir/names
      else
        print -rl -- ${_hwp_releasable:|_hwp_held} >| $_hwp_dir/names
      fi
      if [[ $_hwp_shape == program ]]; then
        mkdir $_hwp_dir/b || return 2
        _hwp_i=0
        for _hwp_n in ${(f)"$(<$_hwp_dir/names)"}; do
          (( ++_hwp_i ))
          print -r -- "#!/bin/sh"$'\n'"echo ${(l:5::0:)_hwp_i} >> \"\$HOME/ran\"" >| $_hwp_dir/b/${(l:5::0:)_hwp_i}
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
      # A value writes its name's place in the names it was released with; what else
      # lands there is a name.
      _hwp_list=(${(f)"$(<$_hwp_dir/names)"})
      _hwp_new=()
      for _hwp_n in ${(u)${(f)"$(<$_hwp_dir/ran)"}}; do
        if [[ $_hwp_n == <-> ]]; then _hwp_new+=($_hwp_list[10#$_hwp_n]); else _hwp_new+=($_hwp_n); fi
      done
      print -rl -- $_hwp_new >> $_hwp_work/ran-names
      # New to this round: another session may have run the same name in it.
      _hwp_new=(${(u)_hwp_new:|_hwp_held})
      for _hwp_n in $_hwp_new; do _hwp_ran_names[$_hwp_n]=1; done
      # What was assigned by hand ran as it must; no reason to go round again.
      _hwp_new=(${_hwp_new:|_hwp_canaries})
      (( ${#_hwp_new} )) || continue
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
  # Plain arrays made unique once: an array kept unique (-U) is sorted through again at
  # every name added, which for tens of thousands of names takes minutes.
  local -a _hwp_names _hwp_releasable
  _hwp_names=(${(M)${(f)"$(<$_hwp_candidates)"}:#[A-Za-z_][A-Za-z0-9_]#})
  for _hwp_m in $(zmodload); do
    _hwp_names+=(${${(M)$(zmodload -lF $_hwp_m 2>/dev/null)##+p:*}#+p:})
  done
  _hwp_names=(${(u)_hwp_names:#_hw[pz]*})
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
  _hwp_releasable=(${(u)_hwp_releasable:|_hwp_never})

  # The words of the functions zsh ships outside completion: all a prompt theme's own
  # code can read. The theme sessions release only these.
  local -a _hwp_files _hwp_function_words _hwp_themes
  _hwp_files=(${^${(M)fpath:#*/zsh/(functions|$ZSH_VERSION/functions)(|/*)}}/*(N.))
  (( ${#_hwp_files} )) || { print -u2 "no shipped functions"; return 3 }
  for _hwp_m in ${${_hwp_files:#*.zwc}:#*/Completion/*}; do
    _hwp_function_words+=(${(u)${=${(f)"$(<$_hwp_m)"}//[^A-Za-z0-9_]/ }})
  done
  _hwp_function_words=(${(u)_hwp_function_words})
  local -a _hwp_all_function_words
  for _hwp_m in ${(M)_hwp_files:#*/Completion/*}; do
    _hwp_all_function_words+=(${(u)${=${(f)"$(<$_hwp_m)"}//[^A-Za-z0-9_]/ }})
  done
  _hwp_all_function_words=(${(u)_hwp_all_function_words} $_hwp_function_words)
  _hwp_themes=(${=$(zsh -fc 'autoload -Uz promptinit; promptinit; print -r -- $prompt_themes')})
  (( ${#_hwp_themes} )) || { print -u2 "promptinit offered no themes"; return 3 }

  # The base session goes first, alone: a value that fails as a number where the shell
  # reads it before every prompt (PERIOD, TMOUT) ends that prompt's work early, hiding
  # the mail check and the prompt's hooks, so the names it finds are held back from every
  # later session.
  local -A _hwp_ran_names
  _hwp_rounds a base:arithmetic || return
  _hwp_rounds b mail:mail program:program complete-before:arithmetic complete-after:arithmetic \
    complete-before-program:program complete-after-program:program ${^_hwp_themes}-before:arithmetic ${^_hwp_themes}-after:arithmetic ||
    return
  for _hwp_n in ${(u)${(f)"$(<$_hwp_ran)"}} ${(k)_hwp_ran_names}; do print -r -- "$_hwp_n runs"; done >> $_hwp_found
  for _hwp_m in at-prompt in-widget in-completion; do
    [[ -s $_hwp_work/a1-base/$_hwp_m ]] || { print -u2 "no $_hwp_m parameters"; return 3 }
    # Not the reader's own, which it makes when it first needs them.
    for _hwp_n in ${${(M)${(f)"$(<$_hwp_work/a1-base/$_hwp_m)"}:#[A-Za-z_][A-Za-z0-9_]#}:#(_hwp|_hush_warden_)*}; do
      print -r -- "$_hwp_n ${_hwp_m/at-prompt/special}"
    done >> $_hwp_found
  done
  [[ -s $_hwp_work/a1-base/start ]] || { print -u2 "no plain parameters at start"; return 3 }
  cat $_hwp_work/a1-base/start >> $_hwp_found
}
_hwp_probe "$@"
