#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace hushwarden::testing {

// How a function reads a parameter's value. Every way but `data` can run what the value
// holds.
enum class ReadWay {
    number,    // evaluated as arithmetic, where a subscript's $(...) runs (a global made an integer too;
               // what printf's numeric conversions, read -t, sysseek, zsystem flock, (l:n:), (r:n:),
               // (I:n:), (#), the subscript flags (n:n:) and (b:n:) and a glob's [beg,end] take)
    eval,      // an argument of eval and of what evaluates its arguments, or (e)
    command,   // the first word of a command
    indirect,  // (P), or a builtin's name (typeset -L $x, read, unset, vared, printf -v): the value
               // is taken for a name, subscript and all
    glob,      // $~x: the value is a pattern, whose qualifiers run code
    prompt,    // (%), print -P, or put into a prompt
    sourced,   // the file source or . reads
    written,   // the file a redirection writes into
    data,      // any other read
};

std::string_view wayName(ReadWay way);

// Whether zsh itself expands the parameter as a prompt (PS1 to PS4, PROMPT to PROMPT4,
// prompt, RPS1, RPS2, RPROMPT, RPROMPT2, SPROMPT, PROMPT_EOL_MARK); a value assigned to one
// is read as a prompt.
bool isZshPrompt(std::string_view name);

// Each parameter the functions read as a global, each way it is read with every file
// (below the functions folder) that reads it so.
using FunctionReads = std::map<std::string, std::map<ReadWay, std::set<std::string>>>;
// For a name, a way and a file, the names that guard every read of it so there.
using ReadGuards = std::map<std::string, std::map<ReadWay, std::map<std::string, std::set<std::string>>>>;

// Reads the words tokenize-shipped-functions.zsh prints. A name counts as global in a file
// unless that file declares it local (local, typeset, declare, integer, float, private,
// readonly, without -g): functions that call each other share their callers' locals, so
// this lists more than can run, never less. Text is read as zsh and its completion system
// read it: what eval and its kin are given in single quotes is code; the specs of
// _arguments, _values, _alternative and _regex_arguments show their descriptions and
// messages and run only their actions, and a value spliced into one when it is built is
// code wherever it lands; text in single quotes kept in a parameter is read where the
// parameter is (as code where it is evaluated, as a spec where it is one); the key of an
// associative array names nothing; a value quoted with (q) is data where it is evaluated;
// _files -W takes a value not starting with "(" or "/" for an array's name; a glob's
// results are file names, not the values in the pattern; and an arm of `case $OSTYPE`
// (or of a variant _pick_variant chose) for another system is not read.
//
// GUARDS, when given, receives for each read (name, way, file) the names that guard every
// such read in that file: the read happens only while each is set, inside `if [[ -n $G ]]`,
// the else of `if [[ -z $G ]]`, or after `[[ -n $G ]] &&` or `[[ -z $G ]] ||`.
FunctionReads readShippedFunctions(std::string_view tokenized, ReadGuards* guards = nullptr);

}  // namespace hushwarden::testing
