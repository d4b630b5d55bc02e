/*
 * Writes an autostart entry as text and reads one back. Exec carries two layers: argument quoting
 * inside, string escapes outside. execValue applies them in that order and parseExecValue undoes
 * them in reverse. parse only picks out raw values, so its exec must still go through
 * parseExecValue before it can be compared as arguments.
 */
#include "app/services/AutostartEntry.h"

namespace hushwarden::AutostartEntry {

namespace {

constexpr std::string_view kGroupHeader = "[Desktop Entry]";

// A carriage return is dropped only at the end, which lets lines ending in CRLF parse.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Characters that an argument may not contain unless it is quoted. The percent sign is not among
// them, since parseExecValue checks it separately.
bool isExecReserved(char c) {
    switch (c) {
    case ' ': case '\t': case '\n': case '"': case '\'': case '\\': case '>': case '<': case '~': case '|':
    case '&': case ';': case '$': case '*': case '?': case '#': case '(': case ')': case '`':
        return true;
    default:
        return false;
    }
}

}  // namespace

Keys parse(std::string_view text) {
    Keys keys;
    bool inMainGroup = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        // A last line without a newline leaves the text empty, which ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any other group header switches reading off again, so an Exec in a later group
            // cannot replace the main one.
            inMainGroup = line == kGroupHeader;
            continue;
        }
        if (!inMainGroup) continue;
        // Only the first equals sign splits the line, so a value may contain more of them.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = trimmed(line.substr(0, equals));
        const std::string_view value = trimmed(line.substr(equals + 1));
        // A repeated key overwrites the earlier value, so the last one counts. The two flags match
        // exact lower-case text: "True" does not set hidden.
        if (key == "Exec") keys.exec = std::string(value);
        if (key == "Hidden") keys.hidden = value == "true";
        if (key == "X-GNOME-Autostart-enabled") keys.switchedOff = value == "false";
    }
    return keys;
}

std::string execValue(std::string_view executable, std::string_view argument) {
    // First the quoting of the Exec key: the program always as one quoted argument.
    std::string exec = "\"";
    for (char c : executable) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
        exec += c;
        // A single percent sign would start a field code in Exec, so a literal one is doubled.
        if (c == '%') exec += '%';
    }
    exec += "\" ";
    // The argument is added as it stands, so it must be one that needs no quoting.
    exec += argument;
    // Then the escapes of every string value, applied on top: a backslash of the quoting
    // is written twice.
    std::string value;
    // A program /a$b is quoted as "/a\$b" and written as "/a\\$b"; a backslash in the path ends up
    // as four.
    for (char c : exec) {
        if (c == '\\') {
            value += "\\\\";
        } else {
            value += c;
        }
    }
    return value;
}

std::optional<std::vector<std::string>> parseExecValue(std::string_view value) {
    // Undo the string escapes first.
    std::string exec;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            exec += value[i];
            continue;
        }
        // Steps to the character after the backslash; a backslash at the very end has none, and
        // the whole value is refused.
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
        case 's': exec += ' '; break;
        case 'n': exec += '\n'; break;
        case 't': exec += '\t'; break;
        case 'r': exec += '\r'; break;
        case '\\': exec += '\\'; break;
        default: return std::nullopt;
        }
    }
    // Then split into arguments by the quoting rules, and finally turn "%%" into "%".
    std::vector<std::string> arguments;
    std::size_t i = 0;
    while (i < exec.size()) {
        // Runs of spaces add no arguments, so an empty value gives an empty list and not a
        // failure.
        if (exec[i] == ' ') {
            ++i;
            continue;
        }
        std::string argument;
        if (exec[i] == '"') {
            ++i;
            bool closed = false;
            while (i < exec.size()) {
                const char c = exec[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    if (i == exec.size()) return std::nullopt;
                    const char escaped = exec[i++];
                    // Inside quotes a backslash may precede only the four characters that
                    // execValue escapes.
                    if (escaped != '"' && escaped != '`' && escaped != '$' && escaped != '\\') return std::nullopt;
                    argument += escaped;
                } else {
                    argument += c;
                }
            }
            // A closing quote must be followed by a space or the end, so "a"b is refused and not
            // joined into one argument.
            if (!closed || (i < exec.size() && exec[i] != ' ')) return std::nullopt;
        } else {
            while (i < exec.size() && exec[i] != ' ') {
                if (isExecReserved(exec[i])) return std::nullopt;
                argument += exec[i++];
            }
        }
        std::string expanded;
        // Runs on quoted and unquoted arguments alike: 50%% becomes 50%, while %u or a lone
        // percent at the end refuses the value.
        for (std::size_t k = 0; k < argument.size(); ++k) {
            if (argument[k] == '%') {
                // Only the literal percent: any field code means the entry is not ours.
                if (k + 1 >= argument.size() || argument[k + 1] != '%') return std::nullopt;
                ++k;
            }
            expanded += argument[k];
        }
        arguments.push_back(std::move(expanded));
    }
    return arguments;
}

std::string text(std::string_view executable, std::string_view argument) {
    std::string text;
    text += kGroupHeader;
    text += "\nType=Application\nName=Hushwarden\nExec=";
    // The value is already escaped, so it is added unchanged; escaping it again would double its
    // backslashes once more.
    text += execValue(executable, argument);
    text += "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
    return text;
}

}  // namespace hushwarden::AutostartEntry
