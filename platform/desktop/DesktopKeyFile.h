#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The key files of the freedesktop desktop: desktop entries (the applications folder, the
// autostart folder) and the D-Bus session bus's service files. One reader and one writer
// for all of them, so that what we write reads back the same everywhere and what we read
// is what the desktop and the bus read.
//
// Plain libc and libstdc++: the command-line programs and the shell helper link it.
namespace hushwarden {

class DesktopKeyFile {
public:
    // Reads a whole file. Nothing when a line is neither blank, a comment, a group header
    // nor "key=value", or when a key comes before the first group: the desktop's reader
    // refuses such a file as a whole, so nothing is started from it and we read nothing
    // from it either. A CR before the line break, blanks at the start of a line, blanks
    // after a key and blanks after "=" are not part of what they surround. A repeated
    // group continues the first one; a repeated key's last line wins.
    [[nodiscard]] static std::optional<DesktopKeyFile> parse(std::string_view text);

    [[nodiscard]] bool hasGroup(std::string_view group) const;
    // The value as the file holds it, string escapes still in.
    [[nodiscard]] std::optional<std::string_view> rawValue(std::string_view group, std::string_view key) const;
    // The value with its escapes ("\s", "\n", "\t", "\r", "\\") undone; nothing when it
    // holds any other escape or is not UTF-8.
    [[nodiscard]] std::optional<std::string> string(std::string_view group, std::string_view key) const;
    // "true" or "1", "false" or "0", blanks after it allowed; nothing otherwise.
    [[nodiscard]] std::optional<bool> boolean(std::string_view group, std::string_view key) const;

    // Writing: a group is added at its first use, a key at its first use in the group; a
    // later set replaces the value in place. Group and key names are the caller's
    // constants and must be plain (throws std::invalid_argument otherwise).
    void setString(std::string_view group, std::string_view key, std::string_view value);
    void setBoolean(std::string_view group, std::string_view key, bool value);
    // The file's text: each group's header and its keys, a blank line between groups.
    [[nodiscard]] std::string text() const;

    // The Exec key. Both files split it into arguments by the same quoting: the program,
    // and any argument holding a reserved character, is written in double quotes, where "\"", "`", "$" and
    // "\\" take a backslash. A desktop entry also gives "%" a meaning (field codes), so a
    // literal one is written "%%"; the bus passes "%" through as it is.
    enum class ExecRules { desktopEntry, dbusService };
    // The command line for the arguments, before the string escapes of the value. An
    // argument must hold no control character (throws std::invalid_argument).
    [[nodiscard]] static std::string commandLine(const std::vector<std::string>& arguments, ExecRules rules);
    // The arguments of a command line read with string() (escapes undone). Nothing when
    // it is empty, malformed, or holds a field code: we run only what we could have written.
    [[nodiscard]] static std::optional<std::vector<std::string>> arguments(std::string_view commandLine,
                                                                           ExecRules rules);
    void setExec(std::string_view group, const std::vector<std::string>& arguments, ExecRules rules);
    [[nodiscard]] std::optional<std::vector<std::string>> exec(std::string_view group, ExecRules rules) const;

    // Whether the desktop can start a program at this path from an entry: absolute, UTF-8
    // (the reader refuses any other value), no control character, and no "%". The
    // desktop's launcher looks the program up before it expands field codes, so a path
    // written with "%%" names no file for it.
    [[nodiscard]] static bool isLaunchableProgramPath(std::string_view path) noexcept;

    // Well-formed UTF-8: no stray continuation byte, no overlong form, no surrogate,
    // nothing above U+10FFFF.
    [[nodiscard]] static bool isUtf8(std::string_view text) noexcept;

    static constexpr std::string_view desktopEntryGroup = "Desktop Entry";
    static constexpr std::string_view dbusServiceGroup = "D-BUS Service";

private:
    struct Entry {
        std::string key;
        std::string value;  // as written in the file
    };
    struct Group {
        std::string name;
        std::vector<Entry> entries;
    };
    [[nodiscard]] const Group* findGroup(std::string_view name) const;
    Group& groupForWriting(std::string_view name);
    void setRaw(std::string_view group, std::string_view key, std::string value);

    std::vector<Group> groups_;
};

}  // namespace hushwarden
