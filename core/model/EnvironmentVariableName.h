#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <span>
#include <string_view>

namespace hushwarden {

// True when a scalar of the text is below U+0020 or is U+007F (C1 controls do not count).
bool containsControlCharacter(std::string_view text) noexcept;

// Names zsh can export without disturbing the shell or our own shell integration.
class EnvironmentVariableName final {
public:
    EnvironmentVariableName() = delete;

    // The longest name, in bytes; every byte of a name is ASCII, so also its length in a
    // JSON text, where none of its characters is escaped.
    static constexpr std::size_t maximumBytes = 255;

    // 1 to maximumBytes bytes of [A-Za-z_][A-Za-z0-9_]*: for names read back (stored,
    // requested).
    static bool matchesSyntax(std::string_view name) noexcept;
    // The syntax rule and no reservation (ZshParameterNamePolicy::reservation): none of
    // our prefixes, none of zsh's own parameters, nothing zsh, the loader or a shell started
    // from zsh reads as code. For names that are created, changed, activated or released.
    static bool isValid(std::string_view name);
};

// Why a name that matches the syntax is still refused. The names and their reasons are one
// table, ReservedShellNames.inc, which the zsh plugin's stream reader is built from too.
enum class NameReservation {
    none,
    ours,     // a prefix our shell integration keeps its own state under
    special,  // a special or read-only parameter of zsh: assigning it changes the shell or fails
    setting,  // a plain parameter zsh keeps or reads as a setting of its own
    code,     // read as a prompt, code, a hook list or a place to load code from, by zsh,
              // the dynamic loader or a shell started from zsh
};

// The table's exact names (not its prefixes and suffixes), in byte order: sorted when the
// program is compiled and searched where it lies, so that no run, however short (the
// shell helper runs at every shell start), builds anything to look a name up.
class ReservedNameList final {
public:
    explicit constexpr ReservedNameList(std::span<const std::string_view> sorted) noexcept : sorted_(sorted) {}
    [[nodiscard]] bool contains(std::string_view name) const noexcept;
    [[nodiscard]] std::size_t size() const noexcept { return sorted_.size(); }
    [[nodiscard]] auto begin() const noexcept { return sorted_.begin(); }
    [[nodiscard]] auto end() const noexcept { return sorted_.end(); }

private:
    std::span<const std::string_view> sorted_;
};

class ZshParameterNamePolicy final {
public:
    ZshParameterNamePolicy() = delete;
    static ReservedNameList reservedNames() noexcept;
    // The one decision behind EnvironmentVariableName::isValid and the name guidance.
    static NameReservation reservation(std::string_view name) noexcept;
};

// Advice while the user types a name.
struct EnvironmentVariableNameGuidance {
    enum class Kind { unusual, invalid, conventional };
    Kind kind = Kind::conventional;
    std::optional<std::string> recommendedName;  // never set for conventional

    friend bool operator==(const EnvironmentVariableNameGuidance&, const EnvironmentVariableNameGuidance&) = default;
};

class EnvironmentVariableNameAdvisor final {
public:
    EnvironmentVariableNameAdvisor() = delete;
    // A recommendation in `taken` (a name another variable holds active, which the name
    // would be refused for) gives way to its form after "APP_", or to none when that is
    // taken too.
    static EnvironmentVariableNameGuidance guidance(std::string_view typedName, std::span<const std::string> taken = {});
    static std::optional<std::string> recommendedName(std::string_view typedName);
    // True when a scalar is below U+0020 or above U+007E.
    static bool containsNonPrintableAscii(std::string_view text);
};

}  // namespace hushwarden
