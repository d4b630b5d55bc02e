#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/model/EnvironmentVariableName.h"
#include "core/model/Translatable.h"

namespace hushwarden {

// Why the name rule refuses a name, as a reading the user can check in zsh's manual or in
// the function that reads it: finer than NameReservation, which says which part of the
// table refuses it. The window and the command-line tool say a refusal with these words
// and no others.
enum class NameRefusalReason {
    none,           // the rule accepts the name
    syntax,         // not a letter or underscore, then letters, digits and underscores
    ours,           // our shell integration keeps its own state under it
    special,        // a special or read-only parameter of zsh
    setting,        // zsh keeps it or reads it as a setting of its own
    zshStyle,       // in lower case or led by an underscore, and zsh or a function it ships uses it
    programSearch,  // the folders zsh looks programs up in
    codeSearch,     // the folders zsh loads functions or modules from
    loader,         // libraries every program started from the shell loads
    program,        // run as a program, its words as a command line
    prompt,         // shown as a prompt, which can run commands
    number,         // worked out as arithmetic, which can run commands
    hooks,          // a list of functions zsh or its completion runs
    startupFiles,   // where a shell reads its startup commands from
    writtenFile,    // a file zsh or a function it ships writes into
    completion,     // a completion function runs text taken from it
    terminal,       // written to the terminal as it stands, escape sequences and all
    code,           // read as code another way
};

// Reasons stated for single names (and, for hooks, the "_functions" suffix), checked
// against the table and against the functions zsh ships by the tests. `command` is the
// command whose completion reads the name, for `completion`.
struct NamedRefusalReason {
    std::string_view name;
    NameRefusalReason reason;
    std::string_view command;
};
std::span<const NamedRefusalReason> namedRefusalReasons() noexcept;

// The most precise reason for NAME: one stated for the name; else zsh's special
// parameters and our prefixes as such; else, for a name in zsh's own style, that style;
// else the table's kind.
NameRefusalReason nameRefusalReason(std::string_view name) noexcept;

// The reason as the words after a name and a colon ("PATH: zsh looks up ..."), without a
// final full stop; empty when the rule accepts the name. No value of any variable is ever
// part of it.
std::string nameRefusalReasonText(std::string_view name, Translator translate = untranslated);

// A name to rename a refused one to, as an example: its upper-case form without leading
// underscores when the rule accepts that and it differs (port: PORT), else that form after
// "APP_" (USER: APP_USER). A name in `taken` (the other names of the file it came from) is
// passed over: renamed to it, the variable would collide with one already there. None for a
// name that fails the syntax rule, or when no such name is accepted and free.
std::optional<std::string> nameRenameExample(std::string_view name, std::span<const std::string> taken = {});

}  // namespace hushwarden
