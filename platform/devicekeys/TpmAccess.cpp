/*
 * Probes the TPM's device node, first with stat for presence, then with a trial open for access.
 */
#include "platform/devicekeys/TpmAccess.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/base/UniqueFd.h"

namespace hushwarden {

TpmAccess TpmAccess::thisComputer() { return TpmAccess{"/dev/tpmrm0", "device:/dev/tpmrm0"}; }

TpmAvailability TpmAccess::availability() const noexcept {
    if (devicePath.empty()) return TpmAvailability::absent;
    struct stat st {};
    if (::stat(devicePath.c_str(), &st) != 0) {
        // EACCES here comes from a directory on the path that denies search, not from the node's
        // own mode.
        return errno == EACCES ? TpmAvailability::notPermitted : TpmAvailability::absent;
    }
    const UniqueFd device(::open(devicePath.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    // Any failed open counts as notPermitted, even EISDIR for a directory.
    return device.valid() ? TpmAvailability::usable : TpmAvailability::notPermitted;
}

}  // namespace hushwarden
