#pragma once

// Test helpers of the IPC tests: real listening sockets and socket pairs (byte views from
// the testkit).

#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/ipc/UnixSocket.h"
#include "core/model/HushwardenError.h"
#include "platform/base/UniqueFd.h"
#include "tests/testkit/Bytes.h"

namespace hushwarden::testing {

// A listening unix socket at `path` (bound through its folder when the path is long).
inline UniqueFd listenAt(const std::string& path, int backlog = 8) {
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(socket.valid());
    const UnixSocketAddress address = UnixSocketAddress::forPath(path);
    EXPECT_EQ(::bind(socket.get(), address.data(), address.length()), 0) << path << ": " << errno;
    EXPECT_EQ(::listen(socket.get(), backlog), 0);
    return socket;
}

inline UniqueFd acceptFrom(const UniqueFd& listener) {
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(connection.valid()) << errno;
    return connection;
}

struct SocketPair {
    UniqueFd near;
    UniqueFd far;
};

inline SocketPair socketPair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

inline void writeRaw(const UniqueFd& socket, std::string_view bytes) {
    ASSERT_EQ(::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// The HushwardenError that `action` threw, or nothing when it returned normally.
template <class Action>
std::optional<HushwardenError> thrownHushwardenError(Action&& action) {
    try {
        action();
    } catch (const HushwardenError& error) {
        return error;
    }
    return std::nullopt;
}

inline std::optional<std::string> thrownMessage(const std::optional<HushwardenError>& error) {
    if (!error) return std::nullopt;
    return std::string(error->what());
}

template <class Action>
std::chrono::milliseconds timed(Action&& action) {
    const auto start = std::chrono::steady_clock::now();
    action();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace hushwarden::testing
