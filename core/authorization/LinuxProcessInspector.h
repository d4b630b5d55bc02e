#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/authorization/CanonicalTerminalCodeRequirement.h"
#include "core/authorization/CodeSignatureVerifier.h"
#include "core/authorization/ProcessSnapshot.h"
#include "platform/files/FileIdentity.h"
#include "platform/process/ProcessInstanceIdentity.h"

namespace hushwarden {

// The code identities one request has established for its processes, each kept with what
// it was established on: the process incarnation (pid and start time), the executable's
// path and the version of the running file (device, inode, owner, mode, links, size and
// both times). A later look in the same request takes an identity from here only when all
// of these are still the same, so a process that exec'd another program, a pid reused, or
// a file renamed, replaced, re-linked or rewritten is judged afresh; a file changed less
// than a clock tick ago is never kept. Everything else about a process (its parent, user,
// terminal, folder) is read anew at every look. Lives as long as one request; safe to
// share between threads.
class JudgedRunningCode final {
public:
    [[nodiscard]] std::optional<CanonicalTerminalCodeIdentity> find(const ProcessInstanceIdentity& instance,
                                                                    const std::string& path,
                                                                    const FileIdentity& version) const;
    void remember(const ProcessInstanceIdentity& instance, const std::string& path, const FileIdentity& version,
                  const CanonicalTerminalCodeIdentity& identity);

private:
    struct Judgement {
        ProcessInstanceIdentity instance;
        std::string path;
        FileIdentity version;
        CanonicalTerminalCodeIdentity identity;
    };

    mutable std::mutex mutex_;
    std::vector<Judgement> judgements_;
};

// Process snapshots from /proc. Each snapshot reads /proc/PID through one folder
// descriptor, parses stat after the last ")", and re-reads stat last, requiring the same
// start time, so a reused pid can never mix two processes into one answer. The code
// identity is established on the running file itself (/proc/PID/exe), or taken from the
// request's earlier judgement of that very file in that very process. Holds only its
// verifier and those judgements; copies may be used from any thread at once. Nothing here throws except
// allocation.
class LinuxProcessInspector final : public ProcessInspecting {
public:
    LinuxProcessInspector() = default;
    // `judged`: the request's earlier judgements, taken up and added to; may be null.
    explicit LinuxProcessInspector(CodeSignatureVerifier verifier, std::shared_ptr<JudgedRunningCode> judged = nullptr)
        : verifier_(std::move(verifier)), judged_(std::move(judged)) {}

    [[nodiscard]] std::optional<ProcessSnapshot> snapshot(std::int32_t pid) const override;

    // One incarnation of the process with this pid as it is now: its start time in seconds
    // and microseconds since boot. Nothing when the process does not exist, is a zombie,
    // or its executable link or stat cannot be read.
    [[nodiscard]] std::optional<ProcessInstanceIdentity> instanceIdentity(std::int32_t pid) const noexcept;

private:
    // `version`: the running file's status as read for this look; nothing when it could not be.
    [[nodiscard]] std::optional<CanonicalTerminalCodeIdentity> codeIdentity(const UniqueFd& running,
                                                                           const std::optional<FileIdentity>& version,
                                                                           const ProcessInstanceIdentity& instance,
                                                                           const std::string& path,
                                                                           bool unlinked) const;

    CodeSignatureVerifier verifier_;
    std::shared_ptr<JudgedRunningCode> judged_;
};

}  // namespace hushwarden
