#include "core/model/EnvironmentVariableName.h"

#include <algorithm>
#include <array>

#include "core/model/Unicode.h"

namespace hushwarden {

namespace {

constexpr std::array<std::string_view, 117> kReservedNames = {
    "ARGC", "CDPATH", "COLUMNS", "EGID", "EUID", "FIGNORE", "FPATH", "FUNCNEST", "GID", "HISTCHARS",
    "HISTCMD", "HISTSIZE", "HOME", "IFS", "KEYBOARD_HACK", "KEYTIMEOUT", "LANG", "LC_ALL", "LC_COLLATE",
    "LC_CTYPE", "LC_MESSAGES", "LC_NUMERIC", "LC_TIME", "LINENO", "LINES", "LISTMAX", "MAILCHECK",
    "MAILPATH", "MANPATH", "MODULE_PATH", "NULLCMD", "OLDPWD", "OPTARG", "OPTIND", "PATH", "PPID",
    "PROMPT", "PROMPT2", "PROMPT3", "PROMPT4", "PS1", "PS2", "PS3", "PS4", "PSVAR", "PWD", "RANDOM",
    "READNULLCMD", "SAVEHIST", "SECONDS", "SHLVL", "SPROMPT", "TERM", "TRY_BLOCK_ERROR",
    "TRY_BLOCK_INTERRUPT", "TTYIDLE", "UID", "USERNAME", "WATCH", "WORDCHARS", "ZSH_EVAL_CONTEXT",
    "ZSH_SUBSHELL", "_", "aliases", "argv", "builtins", "cdpath", "commands", "dirstack", "dis_aliases",
    "dis_builtins", "dis_functions", "dis_functions_source", "dis_galiases", "dis_patchars",
    "dis_reswords", "dis_saliases", "fignore", "fpath", "funcfiletrace", "funcsourcetrace", "funcstack",
    "functions", "functions_source", "functrace", "galiases", "histchars", "history", "historywords",
    "jobdirs", "jobstates", "jobtexts", "keymaps", "mailpath", "manpath", "module_path", "modules",
    "nameddirs", "options", "parameters", "patchars", "path", "pipestatus", "prompt", "psvar", "reswords",
    "saliases", "signals", "status", "termcap", "terminfo", "userdirs", "usergroups", "watch", "widgets",
    "zsh_eval_context", "zsh_scheduled_events",
};

// Our shell integration keeps its own state under these prefixes.
constexpr std::array<std::string_view, 3> kRefusedPrefixes = {"_HUSH_WARDEN_", "_hush_warden_", "hush_warden_"};

bool isAsciiLetter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Ill-formed bytes decode as U+FFFD, so they are never taken for a control character
// nor for ASCII.
char32_t nextScalar(std::string_view text, std::size_t& i) noexcept {
    const unicode::DecodedScalar decoded = unicode::decodeScalar(text, i);
    i += decoded.length;
    return decoded.scalar;
}

}  // namespace

bool containsControlCharacter(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const char32_t scalar = nextScalar(text, i);
        if (scalar < 0x20 || scalar == 0x7F) return true;
    }
    return false;
}

const std::unordered_set<std::string_view>& ZshParameterNamePolicy::reservedNames() {
    // A function-local static is initialized once, thread-safely, on first use.
    static const std::unordered_set<std::string_view> names(kReservedNames.begin(), kReservedNames.end());
    return names;
}

bool EnvironmentVariableName::matchesSyntax(std::string_view name) noexcept {
    if (name.empty() || name.size() > 255) return false;
    if (!isAsciiLetter(name[0]) && name[0] != '_') return false;
    for (char c : name) {
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '_') return false;
    }
    return true;
}

bool EnvironmentVariableName::isValid(std::string_view name) {
    if (!matchesSyntax(name)) return false;
    for (std::string_view prefix : kRefusedPrefixes) {
        if (name.starts_with(prefix)) return false;
    }
    return !ZshParameterNamePolicy::reservedNames().contains(name);
}

bool EnvironmentVariableNameAdvisor::containsNonPrintableASCII(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const char32_t scalar = nextScalar(text, i);
        if (scalar < 0x20 || scalar > 0x7E) return true;
    }
    return false;
}

std::optional<std::string> EnvironmentVariableNameAdvisor::recommendedName(std::string_view typedName) {
    const std::u32string all = unicode::scalars(typedName);
    std::size_t begin = 0;
    std::size_t end = all.size();
    while (begin < end && unicode::isWhiteSpaceOrNewline(all[begin])) ++begin;
    while (end > begin && unicode::isWhiteSpaceOrNewline(all[end - 1])) --end;
    if (begin == end) return std::nullopt;

    std::string result;
    bool previousWasSeparator = false;
    for (std::size_t k = begin; k < end; ++k) {
        const char32_t scalar = all[k];
        if (scalar < 0x20 || scalar > 0x7E) return std::nullopt;
        const char c = static_cast<char>(scalar);
        if (isAsciiLetter(c) || isAsciiDigit(c)) {
            result.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
            previousWasSeparator = false;
        } else if (c == '_') {
            result.push_back('_');
            previousWasSeparator = true;
        } else {
            if (!previousWasSeparator) result.push_back('_');
            previousWasSeparator = true;
        }
    }
    if (isAsciiDigit(result[0])) result.insert(result.begin(), '_');
    if (result.size() >= 256 || !EnvironmentVariableName::isValid(result)) return std::nullopt;
    return result;
}

EnvironmentVariableNameGuidance EnvironmentVariableNameAdvisor::guidance(std::string_view typedName) {
    std::optional<std::string> recommendation = recommendedName(typedName);
    if (recommendation && *recommendation == typedName) recommendation.reset();
    using Kind = EnvironmentVariableNameGuidance::Kind;
    if (EnvironmentVariableName::isValid(typedName)) {
        // A valid name is ASCII, so its upper-case form is a plain byte mapping.
        const bool upper = std::none_of(typedName.begin(), typedName.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        if (upper) return {Kind::conventional, std::nullopt};
        return {Kind::unusual, recommendation};
    }
    return {Kind::invalid, recommendation};
}

}  // namespace hushwarden
