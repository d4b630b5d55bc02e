#include "core/model/EnvironmentVariableName.h"

#include <algorithm>
#include <array>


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

// Decodes one UTF-8 scalar at `i`, advancing it; ill-formed bytes count as U+FFFD so they
// are never taken for a control character nor for ASCII. Kept free of ICU on purpose: the
// shell helper runs these rules at every shell start and links no Unicode library.
char32_t nextScalar(std::string_view text, std::size_t& i) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) { length = 2; value = lead & 0x1F; minimum = 0x80; }
    else if ((lead & 0xF0) == 0xE0) { length = 3; value = lead & 0x0F; minimum = 0x800; }
    else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; value = lead & 0x07; minimum = 0x10000; }
    else { ++i; return 0xFFFD; }
    if (i + length > text.size()) { ++i; return 0xFFFD; }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) { ++i; return 0xFFFD; }
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not scalars.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) { ++i; return 0xFFFD; }
    i += length;
    return value;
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

}  // namespace hushwarden
