#pragma once

#include <cerrno>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/ProjectFolder.h"

namespace hushwarden::testing {

// Test-only (library hw_files_testing): the system's folder operations with seams to
// break them on purpose, so a test can fail any step of an edit or a clean-up, or change
// the folder just before or after one, the way another process of the user could.
//
// Every call of the ProjectFolderOperations interface counts, whatever its outcome.
// Faults and changes are armed from now on and each fires once:
// - failCall(n, error): the n-th call from now (1 = the next) answers failure with errno
//   error and changes nothing.
// - fail(kind, name, error): the same for the first call from now of that kind on that name.
// - before(kind, name, change) / after(kind, name, change): runs change just before or
//   just after the first call from now of that kind on that name; when that call fails,
//   an after-change is dropped.
// A name is the entry the call is about (the source of a rename); "" matches any, and
// calls on a descriptor (setPermissions, write, syncFile) and syncFolder have none.
class ScriptedFolderOperations final : public ProjectFolderOperations {
public:
    struct Call {
        enum class Kind { createFile, setPermissions, write, syncFile, rename, exchange, remove, syncFolder };
        Kind kind;
        std::string name;
        friend bool operator==(const Call&, const Call&) = default;
    };

    ScriptedFolderOperations() = default;

    [[nodiscard]] UniqueFd createFile(const ProjectFolder& folder, std::string_view name, mode_t mode) override;
    [[nodiscard]] bool setPermissions(const UniqueFd& file, mode_t mode) override;
    [[nodiscard]] bool write(const UniqueFd& file, std::span<const unsigned char> bytes) override;
    [[nodiscard]] bool syncFile(const UniqueFd& file) override;
    [[nodiscard]] bool rename(const ProjectFolder& folder, std::string_view from, std::string_view to,
                              RenameMode mode) override;
    [[nodiscard]] bool remove(const ProjectFolder& folder, std::string_view name) override;
    [[nodiscard]] bool syncFolder(const ProjectFolder& folder) override;

    void failCall(std::size_t n, int error = EIO);
    void fail(Call::Kind kind, std::string name, int error = EIO);
    void before(Call::Kind kind, std::string name, std::function<void()> change);
    void after(Call::Kind kind, std::string name, std::function<void()> change);

    // Since construction, in order, so a test can find step N or sweep every step.
    [[nodiscard]] const std::vector<Call>& calls() const noexcept { return calls_; }
    [[nodiscard]] std::size_t callCount() const noexcept { return calls_.size(); }

private:
    enum class Timing { before, after };
    struct Trigger {
        std::optional<std::size_t> number;  // absolute call number, or
        std::optional<Call> call;           // the first matching call
        Timing timing = Timing::before;
        std::function<void()> change;
        std::optional<int> error;
    };

    // Records the call, runs the changes armed before it and answers whether it must fail
    // (errno then set); otherwise the caller makes the real call and reports it to finish.
    [[nodiscard]] bool begin(Call::Kind kind, std::string_view name);
    void finish(bool succeeded);
    [[nodiscard]] bool fires(const Trigger& trigger, Timing timing) const;

    std::vector<Call> calls_;
    std::vector<Trigger> triggers_;
};

}  // namespace hushwarden::testing
