#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/ManagementProtocol.h"

namespace hushwarden {

// One command of the hush-warden tool. No value is ever taken from the command line:
// add and update only name what the application's own value-entry sheet asks for.
class ManagementCLICommand {
public:
    enum class Kind { add, update, remove, status, list, help, version };

    [[nodiscard]] static ManagementCLICommand add(std::string name, ManagementRequestedScope scope);
    [[nodiscard]] static ManagementCLICommand update(ManagementRecordReference reference);
    [[nodiscard]] static ManagementCLICommand remove(ManagementRecordReference reference);
    [[nodiscard]] static ManagementCLICommand status() { return ManagementCLICommand(Kind::status); }
    [[nodiscard]] static ManagementCLICommand list() { return ManagementCLICommand(Kind::list); }
    [[nodiscard]] static ManagementCLICommand help() { return ManagementCLICommand(Kind::help); }
    [[nodiscard]] static ManagementCLICommand version() { return ManagementCLICommand(Kind::version); }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // What the command asks of the application; nothing for help and version, which
    // the tool answers itself.
    [[nodiscard]] std::optional<ManagementOperation> operation() const;

    friend bool operator==(const ManagementCLICommand&, const ManagementCLICommand&) = default;

private:
    explicit ManagementCLICommand(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string name_;
    std::optional<ManagementRequestedScope> scope_;
    std::optional<ManagementRecordReference> reference_;
};

// The tool's grammar:
//   hush-warden status | list | help | --help | --version
//   hush-warden add NAME (--global | --folder PATH [--folder PATH]...)
//   hush-warden update RECORD_REFERENCE | delete RECORD_REFERENCE
// Verbs match exactly; "--" has no special meaning. Every failure is one
// ManagementProtocolError, the first met.
class ManagementCommandParser final {
public:
    ManagementCommandParser() = delete;

    static constexpr std::size_t maximumArgumentCount = 66;
    static constexpr std::size_t maximumArgumentBytes = 4096;

    // The arguments after the program name.
    [[nodiscard]] static ManagementCLICommand parse(const std::vector<std::string>& arguments);
};

}  // namespace hushwarden
