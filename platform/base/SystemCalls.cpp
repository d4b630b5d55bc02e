/*
 * Wraps write, fsync and read so that callers get either the full result or a std::system_error.
 * The overloads for text and for owned descriptors all end in the one write loop for a raw
 * descriptor.
 */
#include "platform/base/SystemCalls.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace hushwarden {

void throwErrno(const char* call) { throwErrno(errno, call); }

void throwErrno(int error, const char* call) {
    throw std::system_error(error, std::generic_category(), call);
}

void writeAll(const UniqueFd& fd, std::span<const unsigned char> bytes) { writeAllTo(fd.get(), bytes); }

void writeAllTo(int fd, std::span<const unsigned char> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // The kernel may take fewer bytes than offered. If 10 are offered and 4 taken, done
        // becomes 4 and the next call offers the remaining 6.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("write");
        }
        // A write that moves nothing would repeat forever; take it as an I/O error.
        if (n == 0) throwErrno(EIO, "write");
        done += static_cast<std::size_t>(n);
    }
}

void writeAll(const UniqueFd& fd, std::string_view text) { writeAllTo(fd.get(), text); }

void writeAllTo(int fd, std::string_view text) {
    writeAllTo(fd, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

void fsyncOrThrow(const UniqueFd& fd) {
    if (::fsync(fd.get()) != 0) throwErrno("fsync");
}

std::string readAtMost(const UniqueFd& fd, std::size_t cap) {
    std::string out;
    // With a cap of 10 the loop stops at 11 bytes, so a result longer than cap tells the caller
    // that the file was too large.
    const std::size_t limit = cap + 1;
    char buffer[8192];
    while (out.size() < limit) {
        const std::size_t want = std::min(sizeof buffer, limit - out.size());
        const ssize_t n = ::read(fd.get(), buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("read");
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace hushwarden
