// Apart from the signed-application check, so that the shell helper, which never asks
// whether the application runs, links none of the lock's reading of /proc/locks.
#include "tools/client/RunningApplication.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include "core/model/ApplicationInstanceLock.h"
#include "platform/process/ProcessEntry.h"

namespace hushwarden {

namespace {

bool isSignedApplication(const ApplicationInstanceLockHolder& holder, SignedApplicationCheck& files) {
    // The process's folder in /proc, opened once: what is read through it is that process's,
    // and reads fail once it has ended. Its start time must be the one the holder was seen
    // with before and after the look, so a process that took over the pid cannot answer.
    const std::optional<ProcessEntry> process = ProcessEntry::open(holder.pid);
    if (!process) return false;
    const std::optional<ProcStatFields> stat = process->readStat();
    struct stat status {};
    if (!stat || stat->startTimeTicks != holder.startTimeTicks || ::fstat(process->directory().get(), &status) != 0 ||
        status.st_uid != ::getuid()) {
        return false;
    }
    const UniqueFd program = process->openExecutable();
    return program.valid() && files.isSignedApplication(program) && process->isStill(*stat);
}

}  // namespace

bool InstanceLockState::signedApplicationHolds() const noexcept {
    return std::any_of(holders.begin(), holders.end(), [](const Holder& holder) { return holder.signedApplication; });
}

InstanceLockState readInstanceLockState(const std::string& supportRoot, SignedApplicationCheck& files) {
    const ApplicationInstanceLockHolders seen = ApplicationInstanceLock::holders(supportRoot);
    InstanceLockState state;
    state.held = seen.held;
    for (const ApplicationInstanceLockHolder& holder : seen.processes) {
        state.holders.push_back({holder.pid, holder.name, isSignedApplication(holder, files)});
    }
    state.copyHolds = seen.copyAmongHolders() || state.signedApplicationHolds();
    return state;
}

bool signedApplicationHoldsInstanceLock(const std::string& supportRoot, SignedApplicationCheck& files) {
    return readInstanceLockState(supportRoot, files).signedApplicationHolds();
}

}  // namespace hushwarden
