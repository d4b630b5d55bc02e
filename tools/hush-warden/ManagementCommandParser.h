#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ipc/ManagementProtocol.h"

namespace hushwarden {

// One command of the hush-warden tool: an operation to ask of the application, or help
// or version, which the tool answers itself. No value is ever taken from the command
// line: add and update only name what the application's own value-entry sheet asks for.
class ManagementCLICommand {
public:
    enum class Kind { operation, help, version };

    explicit ManagementCLICommand(ManagementOperation operation)
        : kind_(Kind::operation), operation_(std::move(operation)) {}
    [[nodiscard]] static ManagementCLICommand help() { return ManagementCLICommand(Kind::help); }
    [[nodiscard]] static ManagementCLICommand version() { return ManagementCLICommand(Kind::version); }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // Set exactly when the kind is operation.
    [[nodiscard]] const std::optional<ManagementOperation>& operation() const noexcept { return operation_; }

    friend bool operator==(const ManagementCLICommand&, const ManagementCLICommand&) = default;

private:
    explicit ManagementCLICommand(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::optional<ManagementOperation> operation_;
};

// The tool's grammar:
//   hush-warden status | list | help | --help | --version
//   hush-warden add NAME (--global | --folder PATH [--folder PATH]...)
//   hush-warden update RECORD_REFERENCE | delete RECORD_REFERENCE
// Verbs match exactly; "--" has no special meaning. Every failure is one
// ManagementProtocolError, the first met, except a folder whose text the folder rules
// refuse: HushwardenError(invalidScopedDirectory).
class ManagementCommandParser final {
public:
    ManagementCommandParser() = delete;

    static constexpr std::size_t maximumArgumentCount = 66;
    static constexpr std::size_t maximumArgumentBytes = 4096;

    // The arguments after the program name.
    [[nodiscard]] static ManagementCLICommand parse(const std::vector<std::string>& arguments);
};

}  // namespace hushwarden
