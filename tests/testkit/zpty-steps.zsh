# Sourced by the test scripts that drive an interactive zsh on a terminal (zsh/zpty).
#
#   _hwz_type_steps SHELL WORK STEP...
#
# types each STEP as a command line into the shell that zpty runs under the name SHELL,
# whose HOME is WORK, and after each a line that creates WORK/step-N. A step is over once
# that file is there: the shell has gone through the step and its prompt, not only echoed
# it. What the terminal shows is read and dropped. Returns 3, after saying which on
# standard error, when a step has not ended within _hwz_step_seconds (30 unless the caller
# sets it).
# Every name of its own starts with _hwz.
_hwz_type_steps() {
  local _hwz_shell=$1 _hwz_work=$2 _hwz_line
  shift 2
  local -i _hwz_i _hwz_wait _hwz_limit=$(( ${_hwz_step_seconds:-30} * 20 ))
  for (( _hwz_i = 1; _hwz_i <= $#; _hwz_i++ )); do
    zpty -w $_hwz_shell "$argv[_hwz_i]"
    zpty -w $_hwz_shell ": >| \$HOME/step-$_hwz_i"
    for (( _hwz_wait = 0; _hwz_wait < _hwz_limit; _hwz_wait++ )); do
      [[ -e $_hwz_work/step-$_hwz_i ]] && break
      sleep 0.05
    done
    while zpty -rt $_hwz_shell _hwz_line; do :; done
    [[ -e $_hwz_work/step-$_hwz_i ]] || { print -u2 "step $_hwz_i never ended"; return 3 }
  done
  return 0
}
