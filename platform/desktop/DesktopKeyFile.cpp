/*
 * Reads, edits and writes key file text made of [group] headers and key=value lines, and turns
 * argument lists into Exec lines and back. Values stay in their escaped file form from parse to
 * text; string and setString resolve and add the escapes, while rawValue and setRaw leave them
 * alone. Exec has two layers: commandLine quotes, then setString escapes, and exec undoes them in
 * reverse order. Malformed input gives an empty optional when read, while names or arguments that
 * cannot be written throw. Comments and blank lines are not kept, so text may differ from what
 * parse was given.
 */
#include "platform/desktop/DesktopKeyFile.h"

#include <algorithm>
#include <stdexcept>

namespace hushwarden {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Compared as unsigned: where char is signed, the bytes of a non-ASCII character are negative and
// would count as below 0x20.
bool isControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

bool hasControl(std::string_view text) { return std::any_of(text.begin(), text.end(), isControl); }

std::string_view withoutLeadingBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    return text;
}

std::string_view withoutTrailingBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool isGroupName(std::string_view name) {
    return !name.empty() && !hasControl(name) && name.find_first_of("[]") == std::string_view::npos;
}

// A blank at the end passes here, since parse has already trimmed it; setRaw checks for it
// separately.
bool isKeyName(std::string_view key) {
    return !key.empty() && !hasControl(key) && !isBlank(key.front()) && key.find('=') == std::string_view::npos;
}

// Turns file form into plain text: a\sb becomes "a b". A backslash at the end or before an
// unlisted character, as in \q, refuses the whole value.
std::optional<std::string> unescaped(std::string_view raw) {
    std::string text;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            text += raw[i];
            continue;
        }
        if (++i == raw.size()) return std::nullopt;
        switch (raw[i]) {
        case 's': text += ' '; break;
        case 'n': text += '\n'; break;
        case 't': text += '\t'; break;
        case 'r': text += '\r'; break;
        case '\\': text += '\\'; break;
        default: return std::nullopt;
        }
    }
    // Checked here and not in parse, so a value in another encoding is lost alone and the rest of
    // the file stays readable.
    if (!DesktopKeyFile::isUtf8(text)) return std::nullopt;
    return text;
}

// The reverse of unescaped: " a b" becomes \sa b. Spaces further on stay as they are, because
// parse trims a value at its front but not at its end.
std::string escaped(std::string_view text) {
    std::string raw;
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
        case '\\': raw += "\\\\"; break;
        case '\n': raw += "\\n"; break;
        case '\t': raw += "\\t"; break;
        case '\r': raw += "\\r"; break;
        // The reader drops blanks after "=": a leading space must be written escaped.
        case ' ': raw += i == 0 ? "\\s" : " "; break;
        default: raw += text[i]; break;
        }
    }
    return raw;
}

// Outside double quotes these characters would mean something to a shell; the desktop
// wants an argument holding one of them quoted.
bool isReserved(char c) {
    // '%' is not in this list: it needs doubling, not quoting.
    return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

// Shared by commandLine and arguments, so that what one escapes the other accepts.
bool takesBackslashInQuotes(char c) { return c == '"' || c == '`' || c == '$' || c == '\\'; }

// "%%" is a literal "%"; any other "%" starts a field code, which only the desktop's
// launcher can fill in.
std::optional<std::string> withoutPercentEscapes(std::string_view argument) {
    std::string plain;
    for (std::size_t i = 0; i < argument.size(); ++i) {
        if (argument[i] == '%') {
            // "50%%" gives "50%", while "%u" or a single '%' at the end gives nothing.
            if (i + 1 == argument.size() || argument[i + 1] != '%') return std::nullopt;
            ++i;
        }
        plain += argument[i];
    }
    return plain;
}

}  // namespace

// One bad line refuses the whole file. A group that appears twice is merged into its first place,
// and a repeated key keeps its first position but takes the last value.
std::optional<DesktopKeyFile> DesktopKeyFile::parse(std::string_view text) {
    DesktopKeyFile file;
    Group* current = nullptr;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = withoutLeadingBlanks(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            const std::string_view header = withoutTrailingBlanks(line);
            // A lone "[" ends in '[' and is refused here, so the header has at least two
            // characters and size() - 2 cannot wrap. "[]" then fails as an empty name.
            if (header.back() != ']') return std::nullopt;
            const std::string_view name = header.substr(1, header.size() - 2);
            if (!isGroupName(name)) return std::nullopt;
            // Adding a group may move the others in memory; current is replaced in the same step,
            // so the earlier pointer is not used again.
            current = &file.groupForWriting(name);
            continue;
        }
        // The first '=' divides the line, so "Exec=env A=1" has the key "Exec" and the value "env
        // A=1".
        const std::size_t equals = line.find('=');
        if (current == nullptr || equals == std::string_view::npos) return std::nullopt;
        const std::string_view key = withoutTrailingBlanks(line.substr(0, equals));
        const std::string_view value = withoutLeadingBlanks(line.substr(equals + 1));
        if (!isKeyName(key) || value.find('\0') != std::string_view::npos) return std::nullopt;
        auto found = std::find_if(current->entries.begin(), current->entries.end(),
                                  [&](const Entry& entry) { return entry.key == key; });
        if (found != current->entries.end()) {
            found->value = std::string(value);
        } else {
            current->entries.push_back({std::string(key), std::string(value)});
        }
    }
    return file;
}

const DesktopKeyFile::Group* DesktopKeyFile::findGroup(std::string_view name) const {
    const auto found = std::find_if(groups_.begin(), groups_.end(), [&](const Group& group) { return group.name == name; });
    return found == groups_.end() ? nullptr : &*found;
}

DesktopKeyFile::Group& DesktopKeyFile::groupForWriting(std::string_view name) {
    const auto found = std::find_if(groups_.begin(), groups_.end(), [&](const Group& group) { return group.name == name; });
    return found != groups_.end() ? *found : groups_.emplace_back(Group{std::string(name), {}});
}

bool DesktopKeyFile::hasGroup(std::string_view group) const { return findGroup(group) != nullptr; }

// A key written with nothing after '=' gives an empty view, not an empty optional. The view points
// into the stored entry, so it must not be used after that entry is changed.
std::optional<std::string_view> DesktopKeyFile::rawValue(std::string_view group, std::string_view key) const {
    const Group* found = findGroup(group);
    if (found == nullptr) return std::nullopt;
    for (const Entry& entry : found->entries) {
        if (entry.key == key) return std::string_view(entry.value);
    }
    return std::nullopt;
}

std::optional<std::string> DesktopKeyFile::string(std::string_view group, std::string_view key) const {
    const std::optional<std::string_view> raw = rawValue(group, key);
    if (!raw) return std::nullopt;
    // A value with a bad escape looks the same to the caller as a missing key; rawValue tells them
    // apart.
    return unescaped(*raw);
}

std::optional<bool> DesktopKeyFile::boolean(std::string_view group, std::string_view key) const {
    const std::optional<std::string_view> raw = rawValue(group, key);
    if (!raw) return std::nullopt;
    // parse keeps blanks at the end of a value, so "true " would otherwise match nothing.
    const std::string_view value = withoutTrailingBlanks(*raw);
    if (value == "true" || value == "1") return true;
    if (value == "false" || value == "0") return false;
    return std::nullopt;
}

// The value must already be in file form, since text writes it out as it is. setString does that
// escaping for plain text.
void DesktopKeyFile::setRaw(std::string_view group, std::string_view key, std::string value) {
    // A key ending in a blank would be trimmed by parse and not found under the same name again.
    // The check comes before groupForWriting, so a refused call adds no group.
    if (!isGroupName(group) || !isKeyName(key) || isBlank(key.back())) {
        throw std::invalid_argument("not a plain group or key name");
    }
    Group& target = groupForWriting(group);
    for (Entry& entry : target.entries) {
        if (entry.key == key) {
            entry.value = std::move(value);
            return;
        }
    }
    target.entries.push_back({std::string(key), std::move(value)});
}

void DesktopKeyFile::setString(std::string_view group, std::string_view key, std::string_view value) {
    setRaw(group, key, escaped(value));
}

void DesktopKeyFile::setBoolean(std::string_view group, std::string_view key, bool value) {
    setRaw(group, key, value ? "true" : "false");
}

std::string DesktopKeyFile::text() const {
    std::string text;
    for (const Group& group : groups_) {
        if (!text.empty()) text += '\n';
        text += '[' + group.name + "]\n";
        for (const Entry& entry : group.entries) text += entry.key + '=' + entry.value + '\n';
    }
    return text;
}

// With the desktopEntry rules, the arguments /opt/a b and 50% become "/opt/a b" 50%%: the first is
// quoted as the program, the second only has its '%' doubled.
std::string DesktopKeyFile::commandLine(const std::vector<std::string>& arguments, ExecRules rules) {
    std::string line;
    for (const std::string& argument : arguments) {
        // This comes before the quoting, so tabs and newlines are refused even though isReserved
        // lists them.
        if (hasControl(argument)) throw std::invalid_argument("an Exec argument holds a control character");
        // The program always in quotes, so that its entry reads the same whatever its path holds.
        const bool quoted =
            line.empty() || argument.empty() || std::any_of(argument.begin(), argument.end(), isReserved);
        if (!line.empty()) line += ' ';
        // An empty argument becomes "", without which it would vanish between two spaces. It also
        // means that line is no longer empty after the first argument.
        if (quoted) line += '"';
        for (const char c : argument) {
            if (quoted && takesBackslashInQuotes(c)) line += '\\';
            line += c;
            if (c == '%' && rules == ExecRules::desktopEntry) line += '%';
        }
        if (quoted) line += '"';
    }
    return line;
}

std::optional<std::vector<std::string>> DesktopKeyFile::arguments(std::string_view line, ExecRules rules) {
    std::vector<std::string> arguments;
    std::size_t i = 0;
    while (i < line.size()) {
        if (isBlank(line[i])) {
            ++i;
            continue;
        }
        std::string argument;
        if (line[i] == '"') {
            bool closed = false;
            // Each character is stepped over as it is read, so after the closing quote i stands on
            // what follows it.
            for (++i; i < line.size();) {
                const char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    if (i == line.size() || !takesBackslashInQuotes(line[i])) return std::nullopt;
                    argument += line[i++];
                } else {
                    argument += c;
                }
            }
            // An argument ends at its closing quote; "a"b is not one we would write.
            if (!closed || (i < line.size() && !isBlank(line[i]))) return std::nullopt;
        } else {
            for (; i < line.size() && !isBlank(line[i]); ++i) {
                // There are no escapes outside quotes: a backslash is itself reserved, and so is a
                // quote in the middle of a word.
                if (isReserved(line[i])) return std::nullopt;
                argument += line[i];
            }
        }
        // Done after the quotes are resolved and on each argument alone, the reverse of the order
        // in commandLine.
        if (rules == ExecRules::desktopEntry) {
            std::optional<std::string> plain = withoutPercentEscapes(argument);
            if (!plain) return std::nullopt;
            argument = std::move(*plain);
        }
        arguments.push_back(std::move(argument));
    }
    // A blank line names no program and gives nothing, but a line holding just "" gives one empty
    // argument.
    if (arguments.empty()) return std::nullopt;
    return arguments;
}

void DesktopKeyFile::setExec(std::string_view group, const std::vector<std::string>& arguments, ExecRules rules) {
    // Both layers act on a backslash: the argument a$b is quoted as "a\$b" and stands in the file
    // as "a\\$b".
    setString(group, "Exec", commandLine(arguments, rules));
}

std::optional<std::vector<std::string>> DesktopKeyFile::exec(std::string_view group, ExecRules rules) const {
    const std::optional<std::string> line = string(group, "Exec");
    if (!line) return std::nullopt;
    return arguments(*line, rules);
}

bool DesktopKeyFile::isUtf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t point = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            // The leads 0xC0 and 0xC1 could only spell points below 0x80, so leaving them out
            // spares two-byte forms the check for overlong spelling below.
            length = 2, point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, point = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, point = lead & 0x07;
        } else {
            return false;
        }
        // Keeps the reads below inside the text when a sequence is cut off at its end.
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // Each following byte adds six bits: E2 82 AC starts at 0x2, becomes 0x82 and ends as
            // 0x20AC.
            point = (point << 6) | (next & 0x3F);
        }
        // Refuses points spelled with more bytes than they need (E0 80 80 would be 0), the
        // surrogates, and values above 0x10FFFF.
        if ((length == 3 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF))) ||
            (length == 4 && (point < 0x10000 || point > 0x10FFFF))) {
            return false;
        }
        i += length;
    }
    return true;
}

// Stricter than commandLine, which would double a '%' where this refuses it. Only the text is
// judged; whether the file exists or can be run is not looked at.
bool DesktopKeyFile::isLaunchableProgramPath(std::string_view path) noexcept {
    return !path.empty() && path.front() == '/' && !hasControl(path) && path.find('%') == std::string_view::npos &&
           isUtf8(path);
}

}  // namespace hushwarden
