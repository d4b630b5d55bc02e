/*
 * Answers questions about an open file through its descriptor alone, so the result concerns that
 * file whatever its path now names. Unexpected failures come back as false, not as exceptions, and
 * no state is kept between calls. The replacement check joins the flag and attribute checks, which
 * also work alone.
 */
#include "app/folders/FolderFileChecks.h"

#include <cerrno>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace hushwarden::folderfiles {

namespace {
constexpr std::size_t kMaximumAttributeListBytes = 4096;
constexpr std::string_view kAllowedAttribute = "security.selinux";
}  // namespace

bool hasNoProtectingFileFlags(int fd) noexcept {
    int flags = 0;  // the kernel reads and writes an int, whatever the request's type says
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        return errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS;
    }
    return (static_cast<unsigned>(flags) & (FS_IMMUTABLE_FL | FS_APPEND_FL)) == 0;
}

bool hasOnlySystemLabelAttribute(int fd) noexcept {
    errno = 0;
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0 || static_cast<std::size_t>(size) > kMaximumAttributeListBytes) return false;
    if (size == 0) return true;
    // The size check above keeps the second call within this array.
    char list[kMaximumAttributeListBytes] = {};
    const ssize_t listed = ::flistxattr(fd, list, static_cast<std::size_t>(size));
    // The list may change between the two calls: a shorter one differs in size, a longer one fails
    // with -1.
    if (listed != size) return false;
    const std::string_view names(list, static_cast<std::size_t>(listed));
    std::size_t start = 0;
    // Names lie end to end, each closed by a NUL: security.selinux fills 0 to 15, its NUL is at
    // 16, the next name starts at 17.
    while (start < names.size()) {
        std::size_t end = names.find('\0', start);
        if (end == std::string_view::npos) end = names.size();
        const std::string_view attribute = names.substr(start, end - start);
        if (!attribute.empty() && attribute != kAllowedAttribute) return false;
        start = end + 1;
    }
    return true;
}

bool readExactly(int fd, std::span<unsigned char> out) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Without this, a file shorter than out would loop forever, as done would stop growing.
        if (n == 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool keepsMetadataAcrossReplacement(int fd) noexcept {
    return hasNoProtectingFileFlags(fd) && hasOnlySystemLabelAttribute(fd);
}

}  // namespace hushwarden::folderfiles
