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

// The line up to a comment: a # that begins a word outside quotes.
std::string_view withoutComment(std::string_view line) noexcept {
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t' || line[i - 1] == ';')) {
            return line.substr(0, i);
        }
    }
    return line;
}

// The value of an assignment as written, up to the first unquoted blank or ";", with its
// quotes taken off. A quoted ~ is no home to zsh: it stays a ~, which no folder is worked
// out from.
std::string writtenValue(std::string_view rest) {
    std::string value;
    if ((rest.starts_with("\"~") || rest.starts_with("'~"))) return "\\~";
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
    return value;
}

// The folder a written value names, with $HOME, ${HOME} or a leading ~ and a leading
// $XDG_CONFIG_HOME, ${XDG_CONFIG_HOME} or ${XDG_CONFIG_HOME:-default} put in; nothing when
// anything else would have to be expanded.
std::optional<std::string> folderOf(std::string value, const std::string& home,
                                    const std::optional<std::string>& xdgConfigHome) {
    for (const std::string_view variable : {"${HOME}", "$HOME", "~"}) {
        if (value.starts_with(variable) && (value.size() == variable.size() || value[variable.size()] == '/')) {
            value = home + value.substr(variable.size());
            break;
        }
    }
    constexpr std::string_view withDefault = "${XDG_CONFIG_HOME:-";
    if (value.starts_with(withDefault)) {
        // The default may itself hold ${...}: the brace that closes it is the one that
        // balances the opening one.
        std::size_t close = std::string::npos;
        int depth = 0;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '{') ++depth;
            if (value[i] == '}' && --depth == 0) {
                close = i;
                break;
            }
        }
        if (close == std::string::npos) return std::nullopt;
        const std::optional<std::string> fallback =
            folderOf(value.substr(withDefault.size(), close - withDefault.size()), home, std::nullopt);
        const bool set = xdgConfigHome && !xdgConfigHome->empty();
        if (!set && !fallback) return std::nullopt;
        value = (set ? *xdgConfigHome : *fallback) + value.substr(close + 1);
    } else {
        for (const std::string_view variable : {"${XDG_CONFIG_HOME}", "$XDG_CONFIG_HOME"}) {
            if (value.starts_with(variable) && (value.size() == variable.size() || value[variable.size()] == '/')) {
                if (!xdgConfigHome || xdgConfigHome->empty()) return std::nullopt;
                value = *xdgConfigHome + value.substr(variable.size());
                break;
            }
        }
    }
    if (value.empty() || !value.starts_with('/') || value.find_first_of("$`~*?[\\") != std::string::npos) {
        return std::nullopt;
    }
    return InstallationFiles::standardizedPath(value);
}

// Where in a line NAME is assigned (NAME=, NAME+=, ${NAME:=...}, ${NAME::=...}): the text
// after the operator, and whether it is a plain "=".
struct Assignment {
    std::string_view rest;
    bool plain = false;
};
std::vector<Assignment> assignmentsOf(std::string_view line, std::string_view name) {
    std::vector<Assignment> found;
    for (std::size_t at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1)) {
        if (at > 0 && (isIdentifierCharacter(line[at - 1]) || line[at - 1] == '$')) continue;
        std::string_view rest = line.substr(at + name.size());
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
        found.push_back({rest, plain});
    }
    return found;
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

std::vector<ZdotdirAssignment> zdotdirAssignments(std::string_view text, const std::string& home,
                                                const std::optional<std::string>& xdgConfigHome) {
    std::vector<ZdotdirAssignment> result;
    // XDG_CONFIG_HOME as the lines above give it: plainly, or unknown once anything else is.
    std::optional<std::string> xdg = xdgConfigHome;
    bool xdgKnown = true;
    std::size_t start = 0;
    std::size_t number = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = trimmed(withoutComment(text.substr(start, end - start)));
        start = end + 1;
        ++number;
        if (line.starts_with('#')) continue;
        // A value built on XDG_CONFIG_HOME once the lines above left it unknown is unknown too.
        const auto worked = [&](const Assignment& assignment) -> std::optional<std::string> {
            if (!assignment.plain) return std::nullopt;
            const std::string written = writtenValue(assignment.rest);
            if (!xdgKnown && written.find("XDG_CONFIG_HOME") != std::string::npos) return std::nullopt;
            return folderOf(written, home, xdg);
        };
        for (const Assignment& assignment : assignmentsOf(line, "XDG_CONFIG_HOME")) {
            xdg = worked(assignment);
            xdgKnown = xdg.has_value();
        }
        for (const Assignment& assignment : assignmentsOf(line, "ZDOTDIR")) {
            result.push_back({number, worked(assignment)});
        }
    }
    return result;
}

std::optional<ZdotdirAssignment> otherZdotdirAssignment(std::string_view text, const std::string& folder,
                                                        const std::string& home,
                                                        const std::optional<std::string>& xdgConfigHome) {
    for (ZdotdirAssignment& assignment : zdotdirAssignments(text, home, xdgConfigHome)) {
        if (!assignment.folder || *assignment.folder != folder) return std::move(assignment);
    }
    return std::nullopt;
}

bool assignsOtherZdotdir(std::string_view text, const std::string& folder, const std::string& home) {
    return otherZdotdirAssignment(text, folder, home, std::nullopt).has_value();
}

}  // namespace hushwarden::installer
