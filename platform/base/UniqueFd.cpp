/*
 * Stores the new descriptor before closing the old one, and leaves errno as it was.
 */
#include "platform/base/UniqueFd.h"

#include <cerrno>
#include <unistd.h>

namespace hushwarden {

void UniqueFd::reset(int fd) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd) {
        const int saved = errno;
        ::close(old);
        errno = saved;
    }
}

}  // namespace hushwarden
