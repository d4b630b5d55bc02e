#include "app/installer/ZshStartupText.h"

#include <algorithm>
#include <optional>

#include "app/installer/InstallationFiles.h"

namespace hushwarden::installer {

namespace {

// The blanks zsh itself skips around words. A carriage return is not one of them: zsh
// keeps it as part of the last word, so `source "…plugin.zsh"\r` names a file that does not
// exist. Nor are non-ASCII spaces such as U+00A0: zsh reads them as word characters, so a
// source line padded with them runs no plugin either, and does not count.
constexpr std::string_view kHorizontalSpace = " \t";

std::string_view trimmed(std::string_view line) noexcept {
    const std::size_t first = line.find_first_not_of(kHorizontalSpace);
    if (first == std::string_view::npos) return {};
    const std::size_t last = line.find_last_not_of(kHorizontalSpace);
    return line.substr(first, last - first + 1);
}

bool isIdentifierCharacter(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The value of an assignment as written, up to the first unquoted blank or ";", with its
// quotes taken off; empty when it holds anything a reader would have to expand beyond
// $HOME, ${HOME} or a leading ~.
std::optional<std::string> literalValue(std::string_view rest, const std::string& home) {
    std::string value;
    char quote = 0;
    for (const char c : rest) {
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
                continue;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
            continue;
        } else if (c == ' ' || c == '\t' || c == ';' || c == '\r' || c == '&' || c == '|') {
            break;
        }
        value += c;
    }
    for (const std::string_view variable : {"${HOME}", "$HOME", "~"}) {
        if (value.starts_with(variable) &&
            (value.size() == variable.size() || value[variable.size()] == '/')) {
            value = home + value.substr(variable.size());
            break;
        }
    }
    if (value.find_first_of("$`~*?[\\") != std::string::npos) return std::nullopt;
    return InstallationFiles::standardizedPath(value);
}

}  // namespace

bool containsManagedBlock(std::string_view text) noexcept { return text.find(kManagedBlock) != std::string_view::npos; }

bool hasUnmanagedSourceLine(std::string_view text) noexcept {
    // Lines end at line feeds only, as zsh reads them: a carriage return before one stays
    // part of its line, so a CRLF source line is one zsh does not run and needs the block,
    // while a source line after a CRLF line is still seen.
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (trimmed(text.substr(start, end - start)) == kUnmanagedSourceLine) return true;
        start = end + 1;
    }
    return false;
}

bool assignsOtherZdotdir(std::string_view text, const std::string& folder, const std::string& home) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (line.starts_with('#')) continue;
        for (std::size_t at = line.find("ZDOTDIR"); at != std::string_view::npos;
             at = line.find("ZDOTDIR", at + 1)) {
            if (at > 0 && (isIdentifierCharacter(line[at - 1]) || line[at - 1] == '$')) continue;
            std::string_view rest = line.substr(at + 7);
            // ZDOTDIR=, ZDOTDIR+=, and the ${ZDOTDIR:=...} and ${ZDOTDIR::=...} forms.
            std::size_t operatorLength = 0;
            for (const std::string_view form : {"::=", ":=", "+=", "="}) {
                if (rest.starts_with(form)) {
                    operatorLength = form.size();
                    break;
                }
            }
            if (operatorLength == 0) continue;
            const bool plain = rest.starts_with("=");
            rest.remove_prefix(operatorLength);
            const std::optional<std::string> value = plain ? literalValue(rest, home) : std::nullopt;
            if (!value || value->empty() || *value != folder) return true;
        }
    }
    return false;
}

}  // namespace hushwarden::installer
