#pragma once

#include <string>
#include <vector>

namespace hushwarden::testing {

// Names that zsh, its shipped functions, the dynamic loader, the C library or a shell
// started from zsh reads as a prompt, as code, as a number, as a list of hooks to run or as
// a place to load code from. Written out here from their manuals and sources (zshparam's
// parameters used by the shell, zshmisc's hook functions, zshexpn, zshcompsys,
// zshcontrib, zshmodules, ld.so(8), iconv(3), bash(1) and sh(1)) rather than
// taken from the name rule's own table, so a name dropped from that table fails the test
// of every check that refuses names: creation, import, the command line, the release and
// the shell's stream reader.
inline const std::vector<std::string>& namesReadAsCode() {
    static const std::vector<std::string> names = {
        // Prompts, expanded at every prompt (with prompt_subst their $(...) runs), and
        // POSTEDIT, written to the terminal as it stands after every command line.
        "PS1", "PS2", "PS3", "PS4", "PROMPT", "PROMPT2", "PROMPT3", "PROMPT4", "prompt", "RPROMPT", "RPROMPT2",
        "RPS1", "RPS2", "SPROMPT", "PROMPT_EOL_MARK", "POSTEDIT",
        // Hook lists: every function they name runs.
        "chpwd_functions", "periodic_functions", "precmd_functions", "preexec_functions", "zshaddhistory_functions",
        "zshexit_functions", "zsh_directory_name_functions", "compprefuncs", "comppostfuncs",
        // Where zsh finds programs, functions, modules and startup files, and the commands
        // and files it runs or writes by itself.
        "PATH", "path", "FPATH", "fpath", "MODULE_PATH", "module_path", "ZDOTDIR", "NULLCMD", "READNULLCMD",
        "TMPPREFIX", "HISTFILE", "MAILPATH", "mailpath",
        // The dynamic loader of every program started from the shell.
        "LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT",
        // A bash or sh started from the shell.
        "BASH_ENV", "ENV", "PROMPT_COMMAND", "PS0",
        // Read as numbers (zshparam, zshmodules): the value is evaluated as arithmetic, where
        // $(...) in a subscript runs, at every prompt, after a command, at a change of
        // folder, or as it is assigned (ERRNO and ZLE_RPROMPT_INDENT are integers even
        // while they are not set).
        "TMOUT", "PERIOD", "BAUD", "REPORTTIME", "REPORTMEMORY", "DIRSTACKSIZE", "ERRNO", "ZLE_RPROMPT_INDENT",
        "HISTSIZE", "SAVEHIST", "LOGCHECK",
        // Numbers of the functions zsh ships: globals they declare as integers or floats
        // (the bart prompt theme, the insert-unicode-char widget, the TCP system's clock)
        // and the timeout the TCP system reads as a number.
        "PSCOL", "_insert_unicode_ready", "TCP_SECONDS_START", "TCP_TIMEOUT",
        // Run as a command line or a program (fc, the edit-command-line widget), expanded as
        // a mail message after "?", or a file a shipped function writes into (the TCP
        // system's logs take what a remote peer sends).
        "FCEDIT", "EDITOR", "VISUAL", "MAIL", "TCP_LOG", "TCP_LOG_SESS",
        // Read by the prompt themes promptinit offers (zshcontrib): adam2 evaluates
        // _empty_zz and re-expands prompt_char at every prompt, clint builds its prompt
        // from MACHTYPE, OSTYPE and WINDOW.
        "_empty_zz", "prompt_char", "MACHTYPE", "OSTYPE", "WINDOW",
        // Read by the completion system and the widgets (zshcompsys, zshcontrib):
        // _call_program evaluates debug_fd as a number, _tags runs _sort_tags,
        // up-line-or-beginning-search puts __savecursor into CURSOR, _main_complete evals
        // _comp_setup, Ctrl-X Ctrl-R evals _read_comp, incarg evaluates incarg, and
        // replace-string-again expands _replace_string_rep with (e); run-help runs PAGER and
        // zsh-mime-handler evals it.
        "debug_fd", "_sort_tags", "__savecursor", "_comp_setup", "_read_comp", "incarg", "_replace_string_rep", "PAGER",
        // _logger splices USER into the argument spec it gives _arguments, where a colon in the value
        // ends the message and starts an action that is evaluated; _correct_filename, which
        // can be run as a command, evaluates CURRENT as a number; _sccs hands PROJECTDIR to
        // _files -W, which takes a value not starting with "(" or "/" for an array's name.
        "USER", "CURRENT", "PROJECTDIR",
        // The C library loads character-set conversion modules from GCONV_PATH into every
        // program that converts text, and getconf runs programs from GETCONF_DIR.
        "GCONV_PATH", "GETCONF_DIR",
    };
    return names;
}

}  // namespace hushwarden::testing
