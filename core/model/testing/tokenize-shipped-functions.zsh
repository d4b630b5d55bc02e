# Splits every function file this zsh ships into the words zsh itself would see, without
# running any of it, for ShippedFunctionReads to read:
#
#   zsh -f tokenize-shipped-functions.zsh [FILE...]   (no FILE: every file under the
#                                                      functions folders of $fpath)
#
# Prints NUL-terminated words: "\1A" and the names of zsh's own associative arrays, then
# for each file "\1F", its path below the functions folder, and its words, comments left
# out and each line's end a ";". Every name of this script's own starts with _hwt.

emulate -L zsh
setopt extended_glob no_nomatch
zmodload zsh/mapfile zsh/parameter || exit 2

typeset -ga _hwt_files
if (( $# )); then
  _hwt_files=("$@")
else
  _hwt_files=(${^${(M)fpath:#*/zsh/(functions|$ZSH_VERSION/functions)(|/*)}}/*~*.zwc(N.))
fi
(( ${#_hwt_files} )) || { print -u2 "no shipped functions"; exit 3 }
# With every module loaded, so that the line editor's and the modules' hashes are known.
local _hwt_m
for _hwt_m in $^module_path/zsh/**/*.so(N); do
  zmodload -- ${${_hwt_m#${module_path[1]}/}%.so}
done >/dev/null 2>&1
print -rN -- $'\1A' ${(k)parameters[(R)association*]}
local _hwt_file
for _hwt_file in $_hwt_files; do
  print -rN -- $'\1F' ${_hwt_file#*/functions/} ${(Z+C+)mapfile[$_hwt_file]}
done
