/*
 * Builds a process's snapshot and its start-time identity from its /proc entry, and keeps the code
 * identities already judged. Both entry points follow one order: open the entry, parse stat, read
 * the rest, then confirm with isStill that the first stat still holds before answering. In
 * between, snapshot passes the opened executable to codeIdentity, which asks the shared
 * JudgedRunningCode first and runs the verifier only on a miss. Failures come back as an empty
 * optional; a process whose links are denied gives a reduced snapshot instead.
 */
#include "core/authorization/LinuxProcessInspector.h"

#include <cerrno>
#include <sys/stat.h>

#include "core/authorization/CanonicalTerminalCodeRequirement.h"
#include "platform/process/ProcessEntry.h"

namespace hushwarden {

namespace {

// The kernel appends this text to the exe link's target once the file has been unlinked.
constexpr std::string_view kDeletedSuffix = " (deleted)";

// Separates a refusal from absence: ENOENT, for example, is not hidden and makes snapshot give
// nothing.
bool isHiddenFromUs(int error) noexcept { return error == EACCES || error == EPERM; }

}  // namespace

std::optional<ProcessSnapshot> LinuxProcessInspector::snapshot(std::int32_t pid) const {
    const std::optional<ProcessEntry> entry = ProcessEntry::open(pid);
    if (!entry) return std::nullopt;
    const std::optional<ProcStatFields> first = entry->readStat();
    if (!first) return std::nullopt;
    const std::optional<std::uint32_t> user = entry->readEffectiveUserId();
    const std::optional<ProcessInstanceIdentity> instance = instanceFromStat(*first);
    if (!user || !instance) return std::nullopt;

    ProcessSnapshot snapshot;
    snapshot.pid = pid;
    snapshot.parentPID = first->parentPid;
    snapshot.userID = *user;
    snapshot.terminalDevice = static_cast<std::uint32_t>(first->terminalDevice);
    snapshot.startTimeSeconds = instance->startTimeSeconds;
    snapshot.startTimeMicroseconds = instance->startTimeMicroseconds;
    snapshot.processName = first->name;

    std::optional<std::string> executable = entry->readLink("exe");
    // Saved at once, because the cwd read that follows may overwrite errno.
    const int executableError = executable ? 0 : errno;
    std::optional<std::string> folderPath = entry->readLink("cwd");
    const int folderError = folderPath ? 0 : errno;
    const std::optional<struct stat> folder = folderPath ? entry->statCurrentDirectory() : std::nullopt;

    if (!executable || !folderPath) {
        // Hidden by the kernel: what stat and status say is all we may know. A zombie or
        // a kernel thread (no executable at all) is no process we can judge.
        if ((!executable && !isHiddenFromUs(executableError)) || (!folderPath && !isHiddenFromUs(folderError))) {
            return std::nullopt;
        }
        // Path, folder and code identity stay unset here, even if one of the two links was
        // readable.
        snapshot.isRestricted = true;
        // This return bypasses the check at the end, so it needs its own.
        if (!entry->isStill(*first)) return std::nullopt;
        return snapshot;
    }

    const UniqueFd running = entry->openExecutable();
    struct stat runningStatus{};
    const bool statusRead = running.valid() && ::fstat(running.get(), &runningStatus) == 0;
    const bool unlinked = statusRead && runningStatus.st_nlink == 0;
    // The suffix alone proves nothing, since a file may really bear such a name. With no links
    // left, "/opt/term (deleted)" becomes "/opt/term"; a file still linked keeps its name whole.
    if (unlinked && executable->ends_with(kDeletedSuffix)) executable->resize(executable->size() - kDeletedSuffix.size());
    // Must be set before codeIdentity is called, which receives this path; executable is moved
    // from and not used again.
    snapshot.executablePath = std::move(*executable);

    if (running.valid()) {
        // Without a status there is no version, so the judgement is made anew and not remembered.
        // Without an identity the snapshot is still returned, with its code fields left at their
        // defaults.
        if (std::optional<CanonicalTerminalCodeIdentity> code =
                codeIdentity(running, statusRead ? std::optional(FileIdentity::of(runningStatus)) : std::nullopt,
                             *instance, snapshot.executablePath, unlinked)) {
            snapshot.bundleIdentifier = std::move(code->signingIdentifier);
            snapshot.teamIdentifier = std::move(code->teamIdentifier);
            snapshot.signerKind = code->signerKind;
            snapshot.isPlatformSigned = code->signerKind == ApprovedTerminalSignerKind::platform;
            snapshot.designatedRequirement = std::move(code->requirementData);
            snapshot.satisfiesDesignatedRequirement = true;
        }
    }

    // The kernel can report a folder outside the reader's root with a prefix such as
    // "(unreachable)"; that is no absolute path, so currentDirectory stays empty.
    if (folder && folderPath->starts_with('/')) {
        snapshot.currentDirectory = ScopedDirectory(std::move(*folderPath), static_cast<std::uint64_t>(folder->st_dev),
                                                    static_cast<std::uint64_t>(folder->st_ino));
    }

    // Re-read stat last: if the start time moved, the pid was recycled while we read exe,
    // the code and cwd, and those answers describe another process.
    if (!entry->isStill(*first)) return std::nullopt;
    return snapshot;
}

std::optional<CanonicalTerminalCodeIdentity> LinuxProcessInspector::codeIdentity(
    const UniqueFd& running, const std::optional<FileIdentity>& version, const ProcessInstanceIdentity& instance,
    const std::string& path, bool unlinked) const {
    if (judged_ && version) {
        if (std::optional<CanonicalTerminalCodeIdentity> known = judged_->find(instance, path, *version)) return known;
    }
    std::optional<CanonicalTerminalCodeIdentity> code =
        CanonicalTerminalCodeRequirement::identityOfRunningFile(running, path, unlinked, verifier_);
    const VerificationCache* cache = verifier_.cache();
    // Failed judgements are not stored, so such a program is verified again at the next look.
    // Without a cache to say whether the file has settled, nothing is remembered either.
    if (judged_ && version && code && cache != nullptr && cache->isSettledNow(*version)) {
        judged_->remember(instance, path, *version, *code);
    }
    return code;
}

std::optional<CanonicalTerminalCodeIdentity> JudgedRunningCode::find(const ProcessInstanceIdentity& instance,
                                                                     const std::string& path,
                                                                     const FileIdentity& version) const {
    const std::lock_guard lock(mutex_);
    for (const Judgement& judgement : judgements_) {
        if (judgement.instance == instance && judgement.path == path && judgement.version.unmodified(version)) {
            // Copied out while the lock is held, so a later push_back that moves the vector's
            // elements cannot affect the caller.
            return judgement.identity;
        }
    }
    return std::nullopt;
}

void JudgedRunningCode::remember(const ProcessInstanceIdentity& instance, const std::string& path,
                                 const FileIdentity& version, const CanonicalTerminalCodeIdentity& identity) {
    const std::lock_guard lock(mutex_);
    // Two threads that both miss may add the same judgement twice; find then returns the earlier
    // one.
    judgements_.push_back({instance, path, version, identity});
}

std::optional<ProcessInstanceIdentity> LinuxProcessInspector::instanceIdentity(std::int32_t pid) const noexcept {
    // Strings read from the entry can allocate, and an exception leaving a noexcept function would
    // end the program.
    try {
        const std::optional<ProcessEntry> entry = ProcessEntry::open(pid);
        if (!entry) return std::nullopt;
        const std::optional<ProcStatFields> first = entry->readStat();
        if (!first) return std::nullopt;
        // A process whose executable cannot be read is one we cannot vouch for (a kernel
        // thread, a zombie, or one the kernel hides from us); it has no identity to offer.
        if (!entry->readLink("exe")) return std::nullopt;
        if (!entry->isStill(*first)) return std::nullopt;
        return instanceFromStat(*first);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace hushwarden
