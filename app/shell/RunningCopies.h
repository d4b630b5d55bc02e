#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/ApplicationInstanceLock.h"
#include "core/model/HushwardenPaths.h"
#include "platform/base/UniqueFd.h"

namespace hushwarden {

// The other running copies of the application, found in /proc: processes of this user
// whose name is the application's program name. Stands in for the system's list of running
// applications by bundle identifier.
class RunningCopies final {
public:
    static constexpr std::string_view programName = HushwardenApplicationIdentity::programName;

    // A copy found running, held by a pidfd: until the pidfd reports that it has ended,
    // its pid names that copy and no other process.
    struct Watched {
        ProcessInstanceIdentity identity;
        UniqueFd pidfd;
    };

    // The other copies as they run now, each held by a pidfd. Copies that cannot be read
    // or held are left out.
    [[nodiscard]] static std::vector<Watched> watch(std::string_view name = programName);

    // The identities of the other copies, in /proc's order; an absent identity is a copy
    // that is alive but could not be read. A copy that has ended (its pidfd reports it,
    // a zombie among them) is left out: its lock is already gone, and counting it as
    // unreadable would make a waiting copy give up as unsafe just as the way clears.
    //
    // A copy whose main thread has ended is left out as well, though its other threads may
    // stay (the kernel keeps one waiting in a mount that stopped answering for as long as
    // the mount does): it runs the application no more, and whether it still holds the
    // instance lock is the lock's own answer, asked after this.
    //
    // A copy in `watched` that can no longer be read but has not ended keeps the identity
    // it had: it is still the earlier copy, and the end of its pidfd is what to wait for.
    //
    // Any other copy that cannot be read is given up to `exitGrace` to end: a copy that is
    // quitting (a second launch answering its alert) cannot be read in the moment its exit
    // has let go of its executable but the kernel has not yet marked its main thread ended,
    // and is no copy at all a moment later. Only one still there, unread, afterwards is
    // reported as unreadable.
    static constexpr std::chrono::milliseconds exitGrace{1000};
    [[nodiscard]] static std::vector<std::optional<ProcessInstanceIdentity>> others(
        std::string_view name = programName, std::span<const Watched> watched = {},
        std::chrono::milliseconds grace = exitGrace);

    // This process's identity and the policy's answer over the others.
    [[nodiscard]] static ApplicationRunningCopyPreflight preflight(std::string_view name = programName,
                                                                   std::span<const Watched> watched = {});

    // The holders of the single-instance lock in `supportRoot` when it is held and none of
    // them is a copy (named as copies are found above): a program that is not Hushwarden
    // keeps every copy from starting, and the person is to be told which (the list is empty
    // when /proc shows this user no holder). Nothing when the lock is free or a copy holds it.
    [[nodiscard]] static std::optional<std::vector<ApplicationInstanceLockHolder>> lockHeldByOtherProgram(
        const std::string& supportRoot, std::string_view name = programName);
    // The same through a watch, for a copy that asks at each retry while it waits.
    [[nodiscard]] static std::optional<std::vector<ApplicationInstanceLockHolder>> lockHeldByOtherProgram(
        ApplicationInstanceLockHolderWatch& watch, std::string_view name = programName);

    // Whether every copy in `watched` runs the program file this process runs, as /proc names
    // it: the same path, and not replaced since it started (the kernel then adds
    // " (deleted)"). Such a copy is this installed copy started earlier, not another version.
    // Only the links' text is read, never the files, so a program on a share that stopped
    // answering holds nothing up. False for none, or for a copy that cannot be read.
    [[nodiscard]] static bool runThisProgram(std::span<const Watched> watched);

    // Whether the process has ended (or no longer exists), as its pidfd tells.
    [[nodiscard]] static bool hasEnded(std::int32_t pid) noexcept;
    [[nodiscard]] static bool hasEnded(const UniqueFd& pidfd) noexcept;
    // Whether it has ended, or ends within `grace`.
    [[nodiscard]] static bool endsWithin(std::int32_t pid, std::chrono::milliseconds grace) noexcept;
};

}  // namespace hushwarden
