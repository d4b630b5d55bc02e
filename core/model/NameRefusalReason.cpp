/*
 * Turns a variable name the name rule refuses into a reason a user can check, the sentence for it,
 * and an example name to use instead. nameRefusalReason takes the first answer in a fixed order:
 * syntax, the table's verdict, an entry in kNamed, then a general reason drawn from the table's
 * kind. nameRefusalReasonText builds on it, picks the sentence and has it translated.
 * nameRenameExample stands apart: it builds candidates from the name itself and puts them to the
 * rule, without looking at the reason. The only shared data is a constant table, so the calls need
 * no order.
 */
#include "core/model/NameRefusalReason.h"

#include <algorithm>
#include <iterator>

namespace hushwarden {

namespace {

using R = NameRefusalReason;

// Each is a name the table refuses as code, said the way zsh's manual or the function that
// reads it shows: a user who doubts it can look it up there.
constexpr NamedRefusalReason kNamed[] = {
    {"PATH", R::programSearch, {}},
    {"path", R::programSearch, {}},
    {"FPATH", R::codeSearch, {}},
    {"fpath", R::codeSearch, {}},
    {"MODULE_PATH", R::codeSearch, {}},
    {"module_path", R::codeSearch, {}},
    {"LD_PRELOAD", R::loader, {}},
    {"LD_AUDIT", R::loader, {}},
    {"LD_LIBRARY_PATH", R::loader, {}},
    {"LD_ORIGIN_PATH", R::loader, {}},
    {"GCONV_PATH", R::loader, {}},
    // run-help runs PAGER, zsh-mime-handler evaluates it; fc runs FCEDIT, else EDITOR;
    // the edit-command-line widget VISUAL; a redirection alone runs (READ)NULLCMD.
    {"PAGER", R::program, {}},
    {"MANPAGER", R::program, {}},
    {"EDITOR", R::program, {}},
    {"VISUAL", R::program, {}},
    {"FCEDIT", R::program, {}},
    {"NULLCMD", R::program, {}},
    {"READNULLCMD", R::program, {}},
    {"PS1", R::prompt, {}},
    {"PS2", R::prompt, {}},
    {"PS3", R::prompt, {}},
    {"PS4", R::prompt, {}},
    {"PROMPT", R::prompt, {}},
    {"PROMPT2", R::prompt, {}},
    {"PROMPT3", R::prompt, {}},
    {"PROMPT4", R::prompt, {}},
    {"prompt", R::prompt, {}},
    {"RPROMPT", R::prompt, {}},
    {"RPROMPT2", R::prompt, {}},
    {"RPS1", R::prompt, {}},
    {"RPS2", R::prompt, {}},
    {"SPROMPT", R::prompt, {}},
    {"PROMPT_EOL_MARK", R::prompt, {}},
    {"TCP_PROMPT", R::prompt, {}},
    // zcalc gives ZCALCPROMPT to vared -p, promptnl prints EOLMARK with print -P, and
    // tcp_talk's widget puts TCP_SAVE_PS1 back into PS1: each a prompt, whose commands run
    // under prompt_subst.
    {"ZCALCPROMPT", R::prompt, {}},
    {"EOLMARK", R::prompt, {}},
    {"TCP_SAVE_PS1", R::prompt, {}},
    {"COLUMNS", R::number, {}},
    {"LINES", R::number, {}},
    {"EGID", R::number, {}},
    {"EUID", R::number, {}},
    {"GID", R::number, {}},
    {"UID", R::number, {}},
    {"ERRNO", R::number, {}},
    {"FUNCNEST", R::number, {}},
    {"HISTSIZE", R::number, {}},
    {"SAVEHIST", R::number, {}},
    {"KEYTIMEOUT", R::number, {}},
    {"LISTMAX", R::number, {}},
    {"MAILCHECK", R::number, {}},
    {"OPTIND", R::number, {}},
    {"RANDOM", R::number, {}},
    {"SECONDS", R::number, {}},
    {"SHLVL", R::number, {}},
    {"TRY_BLOCK_ERROR", R::number, {}},
    {"TRY_BLOCK_INTERRUPT", R::number, {}},
    {"ZLE_RPROMPT_INDENT", R::number, {}},
    {"BAUD", R::number, {}},
    {"DIRSTACKSIZE", R::number, {}},
    {"LOGCHECK", R::number, {}},
    {"MENUSCROLL", R::number, {}},
    {"PERIOD", R::number, {}},
    {"REPORTMEMORY", R::number, {}},
    {"REPORTTIME", R::number, {}},
    {"TMOUT", R::number, {}},
    {"ZFTP_TMOUT", R::number, {}},
    {"TCP_TIMEOUT", R::number, {}},
    {"TCP_SECONDS_START", R::number, {}},
    {"PSCOL", R::number, {}},
    {"CURRENT", R::number, {}},
    {"*_functions", R::hooks, {}},
    {"compprefuncs", R::hooks, {}},
    {"comppostfuncs", R::hooks, {}},
    {"tcp_on_read", R::hooks, {}},
    {"ZDOTDIR", R::startupFiles, {}},
    {"ENV", R::startupFiles, {}},
    {"BASH_ENV", R::startupFiles, {}},
    {"HISTFILE", R::writtenFile, {}},
    {"TMPPREFIX", R::writtenFile, {}},
    {"TCP_LOG", R::writtenFile, {}},
    {"TCP_LOG_SESS", R::writtenFile, {}},
    {"ZFTP_BMFILE", R::writtenFile, {}},
    {"POSTEDIT", R::terminal, {}},
    {"ZBEEP", R::terminal, {}},
    {"zle_bracketed_paste", R::terminal, {}},
    // _logger puts USER into the description of --tag, where a colon starts the action
    // the completion system runs; _cvs evaluates CVSROOT.
    {"USER", R::completion, "logger"},
    {"CVSROOT", R::completion, "cvs"},
};

// Finds the entry by a linear scan in table order, the first match winning, and gives null when no
// entry fits. The pointer leads into a constant with static storage, so it holds for the program's
// life.
const NamedRefusalReason* namedReason(std::string_view name) noexcept {
    for (const NamedRefusalReason& entry : kNamed) {
        // A leading star makes the rest of the entry a suffix: *_functions is cut to _functions,
        // which precmd_functions ends with. Otherwise the whole name must match, case included,
        // which is why PATH and path each have an entry.
        const bool matched =
            entry.name.starts_with('*') ? name.ends_with(entry.name.substr(1)) : name == entry.name;
        if (matched) return &entry;
    }
    return nullptr;
}

// One lower-case letter anywhere or a leading underscore is enough: port, Port and _X are in the
// style, MACHTYPE is not. The test covers ASCII a to z and does not depend on the locale.
bool inZshStyle(std::string_view name) noexcept {
    return name.starts_with('_') || std::any_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Gives the text before translation, and for completion with %1 still open. The switch has no
// default, so a compiler that checks enum switches can point out a reason added without a
// sentence.
const char* sentence(NameRefusalReason reason) noexcept {
    switch (reason) {
    case R::none: return "";
    case R::syntax:
        return translatable("AppModel",
                            "a name begins with a letter or underscore and holds only letters, numbers, and underscores");
    case R::ours: return translatable("AppModel", "Hushwarden's shell integration keeps its own state under this name");
    case R::special:
        return translatable("AppModel",
                            "zsh holds it as a special parameter of its own, and assigning it changes the shell");
    case R::setting:
        return translatable("AppModel", "zsh or a function it ships keeps it or reads it as a setting of its own");
    case R::zshStyle:
        return translatable("AppModel",
                            "zsh or a function it ships uses this name for its own state, and a name in lower case or "
                            "with a leading underscore that zsh uses is left to zsh");
    case R::programSearch:
        return translatable("AppModel", "zsh looks up every program it runs in the folders it lists");
    case R::codeSearch: return translatable("AppModel", "zsh loads its functions or modules from the folders it lists");
    case R::loader:
        return translatable("AppModel",
                            "every program started from the shell loads code from the libraries or folders it names");
    case R::program:
        return translatable("AppModel", "zsh or a function it ships runs it as a program, its words as a command line");
    case R::prompt:
        return translatable("AppModel", "zsh shows it as a prompt, and a prompt can run the commands written in it");
    case R::number:
        return translatable("AppModel",
                            "zsh works it out as a number, and working out a number can run the commands written in it");
    case R::hooks: return translatable("AppModel", "zsh or its completion runs each function it names");
    case R::startupFiles:
        return translatable("AppModel", "a shell started from this one reads its startup commands from where it points");
    case R::writtenFile:
        return translatable("AppModel",
                            "zsh or a function it ships writes into the file it names, which could be one a shell runs "
                            "at start");
    //: %1 is a command, such as logger.
    case R::completion: return translatable("AppModel", "zsh's completion for %1 runs text taken from it");
    case R::terminal:
        return translatable("AppModel",
                            "zsh's line editor writes it to the terminal as it stands, and a terminal obeys the "
                            "escape sequences in it");
    case R::code:
        return translatable("AppModel",
                            "zsh, a function it ships, or a program started from the shell runs text taken from it");
    }
    // Reached only by a value that is none of the enumerators, since each case above returns.
    return "";
}

// Changes ASCII letters only; digits and inner underscores pass through, so __searching gives
// SEARCHING. What is left may begin with a digit (_1foo gives 1FOO), so the caller has to put the
// result to the rule again.
std::string upperWithoutLeadingUnderscores(std::string_view name) {
    std::string upper;
    // For a name of underscores alone find_first_not_of gives npos, and substr throws when its
    // start lies beyond the end. Capping the start at size() makes "_" give an empty string
    // instead.
    for (char c : name.substr(std::min(name.find_first_not_of('_'), name.size()))) {
        upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return upper;
}

}  // namespace

std::span<const NamedRefusalReason> namedRefusalReasons() noexcept { return kNamed; }

// The order of the checks decides the answer. For path, the entry in kNamed gives programSearch
// before its lower case could make it zshStyle; port has no entry, so its style is what is
// reported.
NameRefusalReason nameRefusalReason(std::string_view name) noexcept {
    if (!EnvironmentVariableName::matchesSyntax(name)) return R::syntax;
    const NameReservation reservation = ZshParameterNamePolicy::reservation(name);
    // The table has the first word: an entry in kNamed only refines a refusal and cannot cause
    // one.
    if (reservation == NameReservation::none) return R::none;
    if (const NamedRefusalReason* named = namedReason(name)) return named->reason;
    switch (reservation) {
    case NameReservation::none: return R::none;
    case NameReservation::ours: return R::ours;
    case NameReservation::special: return R::special;
    // Style is weighed for setting and code alone, so history, though in lower case, is still
    // reported as special.
    case NameReservation::setting: return inZshStyle(name) ? R::zshStyle : R::setting;
    case NameReservation::code: return inZshStyle(name) ? R::zshStyle : R::code;
    }
    // A value outside the enumerators still counts as a refusal, not as an accepted name.
    return R::code;
}

std::string nameRefusalReasonText(std::string_view name, Translator translate) {
    const NameRefusalReason reason = nameRefusalReason(name);
    // Returns before translate is called, so a translator that adds to its input still leaves the
    // text empty for an accepted name.
    if (reason == R::none) return {};
    // The reason completion comes only from an entry in kNamed, so the second lookup finds that
    // entry again and the pointer is not null. The command goes in after the translation, which
    // leaves it untranslated.
    if (reason == R::completion) return filled(translate(sentence(reason)), {namedReason(name)->command});
    return translate(sentence(reason));
}

// Does not ask whether NAME is refused: an accepted name in capitals is simply carried on to the
// APP_ form.
std::optional<std::string> nameRenameExample(std::string_view name, std::span<const std::string> taken) {
    if (!EnvironmentVariableName::matchesSyntax(name)) return std::nullopt;
    const std::string upper = upperWithoutLeadingUnderscores(name);
    // Without this check a name of underscores alone would go on to the bare candidate APP_.
    if (upper.empty()) return std::nullopt;
    // The comparison with taken is exact, case included: Port in the list does not stand in the
    // way of PORT.
    const auto usable = [&](const std::string& candidate) {
        return EnvironmentVariableName::isValid(candidate) &&
               std::find(taken.begin(), taken.end(), candidate) == taken.end();
    };
    // USER is its own upper-case form, so it goes straight to the prefix. path gives PATH, which
    // differs but is refused in turn, and ends as APP_PATH.
    if (upper != name && usable(upper)) return upper;
    const std::string prefixed = "APP_" + upper;
    // The prefix adds four bytes and can push a long name past what the rule accepts: 252 letters
    // become 256 bytes, and no example is given.
    if (usable(prefixed)) return prefixed;
    return std::nullopt;
}

}  // namespace hushwarden
