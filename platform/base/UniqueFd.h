#pragma once

#include <utility>

namespace hushwarden {

// Sole owner of one file descriptor. Closing happens exactly once, never retried on
// EINTR (Linux has already released the descriptor then, and a retry could close a
// descriptor another thread has just been given).
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the held descriptor (keeping errno) and takes ownership of fd.
    void reset(int fd = -1) noexcept;

private:
    int fd_;
};

void close(const UniqueFd&) = delete;

}  // namespace hushwarden
