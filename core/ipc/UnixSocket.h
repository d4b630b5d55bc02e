#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>

#include "platform/base/UniqueFd.h"
#include "platform/process/ProcessInstanceIdentity.h"

namespace hushwarden {

// A unix-domain address for bind or connect. Linux keeps at most 107 path bytes in an
// address, while a home folder may be longer than that: such a path is reached through
// its folder, opened first and named as "/proc/self/fd/N/name". The address then keeps
// that folder open until it is destroyed, so the number in it stays valid.
//
// Failures are HushwardenError::socket: "socket path is not absolute" for an empty or
// relative path (Linux would bind an empty one as an abstract socket, outside every
// folder permission, and resolve a relative one against whatever the current folder
// is), "socket path is too long" when even the folder form does not fit, and the
// system's text when the folder of a long path cannot be opened.
class UnixSocketAddress {
public:
    [[nodiscard]] static UnixSocketAddress forPath(std::string_view path);
    // The entry `name` (one path component) inside an already opened folder. The caller
    // keeps `folder` open while the address is in use.
    [[nodiscard]] static UnixSocketAddress inFolder(const UniqueFd& folder, std::string_view name);

    [[nodiscard]] const sockaddr* data() const noexcept { return reinterpret_cast<const sockaddr*>(&address_); }
    [[nodiscard]] socklen_t length() const noexcept { return length_; }
    // The path the address holds (the folder form for long paths).
    [[nodiscard]] std::string_view path() const noexcept;

    // sun_path less its terminating NUL.
    static constexpr std::size_t maximumPathBytes = sizeof(sockaddr_un::sun_path) - 1;

private:
    UnixSocketAddress() = default;
    void setPath(std::string_view path);

    sockaddr_un address_{};
    socklen_t length_ = 0;
    UniqueFd folder_;
};

// The pair SO_PEERCRED reports for a connection, as it was when the peer connected.
struct PeerCredentials {
    std::int32_t pid = 0;
    std::uint32_t userID = 0;

    friend bool operator==(const PeerCredentials&, const PeerCredentials&) noexcept = default;
};

// The process at the other end of one connection, pinned by a pidfd. A pid alone can be
// recycled between the connect and our look at /proc; the pidfd cannot, and while it
// reports the process alive, the pid number is still that process's.
class LocalPeer {
public:
    LocalPeer(PeerCredentials credentials, UniqueFd pidfd, ProcessInstanceIdentity instance) noexcept
        : credentials_(credentials), pidfd_(std::move(pidfd)), instance_(instance) {}

    [[nodiscard]] std::int32_t pid() const noexcept { return credentials_.pid; }
    [[nodiscard]] std::uint32_t userID() const noexcept { return credentials_.userID; }
    [[nodiscard]] const PeerCredentials& credentials() const noexcept { return credentials_; }
    [[nodiscard]] const UniqueFd& pidfd() const noexcept { return pidfd_; }
    // The peer's pid and start time. Whoever reads /proc/PID later checks isAlive()
    // after reading, and the start time against this, before trusting what it read.
    [[nodiscard]] const ProcessInstanceIdentity& instance() const noexcept { return instance_; }
    // False once the process has exited (or cannot be polled).
    [[nodiscard]] bool isAlive() const noexcept;

private:
    PeerCredentials credentials_;
    UniqueFd pidfd_;
    ProcessInstanceIdentity instance_;
};

// The receive and send time-outs of a client connection; the defaults are the shell
// helper's (the management tool waits 150 s for its answer).
struct SocketTimeouts {
    std::chrono::milliseconds receive{120'000};
    std::chrono::milliseconds send{5'000};
};

// Where identifyPeer takes its pidfd from.
enum class PidfdSource {
    // SO_PEERPIDFD: the kernel's own reference to the process that connected. Kernels
    // before 6.5 lack it; pidOpen is then used instead.
    peerSocket,
    // pidfd_open on the SO_PEERCRED pid, then the checks that the process found there
    // is the peer: it holds the other end of the connection (asked of the kernel's
    // socket diagnostics where it has them), started before the call and runs as the
    // peer's user.
    pidOpen,
};

// The system calls of unix stream sockets. Nothing here owns a descriptor it was given:
// configuring and identifying leave it open whatever happens. Every failure is a
// HushwardenError::socket with a fixed text or the system's text for the errno.
//
// Linux has no SO_NOSIGPIPE: every send of the project passes MSG_NOSIGNAL instead, so
// a peer that went away yields EPIPE, never the signal.
class UnixSocket final {
public:
    UnixSocket() = delete;

    // A connected, blocking stream socket with the given time-outs (by default those of
    // the shell helper). A full backlog (EAGAIN on Linux) is retried until the deadline;
    // a missing socket file or nobody listening fails at once with the system's text.
    // A time limit of zero or less gives a pending connect no time.
    [[nodiscard]] static UniqueFd connect(std::string_view path, std::chrono::milliseconds connectTimeout,
                                          SocketTimeouts timeouts = {});

    // Sets each time-out that is given; an absent one stays as it was. A time-out must
    // be positive: the kernel reads zero as "wait for ever".
    static void configure(const UniqueFd& socket, std::optional<std::chrono::milliseconds> receiveTimeout,
                          std::optional<std::chrono::milliseconds> sendTimeout);

    // SO_PEERCRED: "could not identify the local peer" when it fails or names no pid
    // (a peer in another pid namespace), "could not identify the local peer's user"
    // when the uid is unmapped.
    [[nodiscard]] static PeerCredentials peerCredentials(const UniqueFd& socket);

    // The credentials plus a pidfd and the start identity of the peer, checked to
    // describe one process: the uid in /proc must match SO_PEERCRED's, the process must
    // have started before this call, and the pidfd must still report it alive after
    // /proc was read. "could not identify the local peer" otherwise (also when the peer
    // has already exited). Call it right after accept or connect.
    [[nodiscard]] static LocalPeer identifyPeer(const UniqueFd& socket, PidfdSource source = PidfdSource::peerSocket);
};

}  // namespace hushwarden
