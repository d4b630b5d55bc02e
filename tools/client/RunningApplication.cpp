// Apart from the signed-application check, so that the shell helper, which never asks
// whether the application runs, links none of the lock's reading of /proc/locks.
#include "tools/client/RunningApplication.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/model/ApplicationInstanceLock.h"
#include "platform/base/UniqueFd.h"

namespace hushwarden {

bool signedApplicationHoldsInstanceLock(const std::string& supportRoot, SignedApplicationCheck& files) {
    for (const int pid : ApplicationInstanceLock::holders(supportRoot)) {
        // The process's folder in /proc, opened once: what is read through it is that
        // process's, and reads fail once it has ended, so a process that took over its pid
        // meanwhile cannot answer for it.
        const std::string folder = "/proc/" + std::to_string(pid);
        const UniqueFd process(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat status {};
        if (!process.valid() || ::fstat(process.get(), &status) != 0 || status.st_uid != ::getuid()) continue;
        const UniqueFd program(::openat(process.get(), "exe", O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (program.valid() && files.isSignedApplication(program)) return true;
    }
    return false;
}

}  // namespace hushwarden
