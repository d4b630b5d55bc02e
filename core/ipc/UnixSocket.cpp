#include "core/ipc/UnixSocket.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "core/model/HushwardenError.h"
#include "platform/process/ProcessEntry.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older headers lack the name
#endif

namespace hushwarden {

namespace {

using Clock = std::chrono::steady_clock;

// While the backlog is full, a connect is refused at once rather than queued; this is
// how long to let the server drain it before the next try.
constexpr std::chrono::milliseconds kFullBacklogRetryDelay{5};

bool isSinglePathComponent(std::string_view name) noexcept {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

[[noreturn]] void throwPeerUnidentified() { throw HushwardenError::socket("could not identify the local peer"); }

void waitUntilWritable(const UniqueFd& socket, Clock::time_point deadline) {
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) throw HushwardenError::socket("connection timed out");
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        const int milliseconds = static_cast<int>(std::clamp<decltype(remaining)>(remaining, 1, INT_MAX));
        pollfd entry{.fd = socket.get(), .events = POLLOUT, .revents = 0};
        const int ready = ::poll(&entry, 1, milliseconds);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw HushwardenError::socketErrno(errno);
        }
        // An error or hang-up event counts as ready: the caller reads SO_ERROR.
        if (ready > 0) return;
        throw HushwardenError::socket("connection timed out");
    }
}

Clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
    const auto now = Clock::now();
    const auto wait = std::max(timeout, std::chrono::milliseconds::zero());
    // Compared in milliseconds: converting a huge limit to the clock's nanoseconds would
    // itself overflow.
    if (wait >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
        throw HushwardenError::socket("invalid connection timeout");
    }
    return now + wait;
}

timeval timevalOf(std::chrono::milliseconds timeout) {
    if (timeout <= std::chrono::milliseconds::zero()) throw HushwardenError::socket("invalid socket timeout");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const auto micro = std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds);
    return timeval{.tv_sec = static_cast<time_t>(seconds.count()), .tv_usec = static_cast<suseconds_t>(micro.count())};
}

bool startedAfter(const ProcessInstanceIdentity& instance, const timespec& moment) noexcept {
    const auto seconds = static_cast<std::uint64_t>(moment.tv_sec);
    const auto microseconds = static_cast<std::uint64_t>(moment.tv_nsec / 1000);
    if (instance.startTimeSeconds != seconds) return instance.startTimeSeconds > seconds;
    return instance.startTimeMicroseconds > microseconds;
}

// What the kernel's socket diagnostics say about the other end of a unix connection.
struct PeerSocket {
    enum class Answer { known, unavailable } answer = Answer::unavailable;
    // The inode of the peer's socket; 0 once the peer has closed it.
    std::uint32_t inode = 0;
};

PeerSocket peerSocketOf(const UniqueFd& socket) noexcept {
    struct stat own {};
    if (::fstat(socket.get(), &own) != 0) return {};
    const UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!netlink.valid()) return {};

    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_UNIX;
    query.request.udiag_states = ~0U;
    // Socket inodes are 32-bit numbers on Linux.
    query.request.udiag_ino = static_cast<std::uint32_t>(own.st_ino);
    query.request.udiag_show = UDIAG_SHOW_PEER;
    query.request.udiag_cookie[0] = ~0U;  // any cookie
    query.request.udiag_cookie[1] = ~0U;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.get(), &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof query)) {
        return {};
    }
    // The kernel answers while handling sendto, so the reply is already queued.
    alignas(nlmsghdr) char buffer[4096];
    ssize_t length = ::recv(netlink.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
        // An error here (ENOENT: no unix_diag in this kernel) leaves the answer unknown.
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return {};
        auto* message = static_cast<unix_diag_msg*>(NLMSG_DATA(header));
        int attributesLength = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
        for (auto* attribute = reinterpret_cast<rtattr*>(message + 1);
             RTA_OK(attribute, attributesLength); attribute = RTA_NEXT(attribute, attributesLength)) {
            if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
                PeerSocket peer{.answer = PeerSocket::Answer::known};
                std::memcpy(&peer.inode, RTA_DATA(attribute), sizeof peer.inode);
                return peer;
            }
        }
        return {.answer = PeerSocket::Answer::known, .inode = 0};
    }
    return {};
}

// True when one of the process's descriptors is the socket with this inode.
bool holdsSocket(const ProcessEntry& process, std::uint32_t inode) {
    if (inode == 0) return false;
    UniqueFd descriptors(::openat(process.directory().get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptors.valid()) return false;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(descriptors.get()), ::closedir);
    if (!listing) return false;
    (void)descriptors.release();  // closedir closes it from here on
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    char target[64];
    while (const dirent* entry = ::readdir(listing.get())) {
        if (entry->d_name[0] == '.') continue;
        const ssize_t n = ::readlinkat(::dirfd(listing.get()), entry->d_name, target, sizeof target);
        if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) return true;
    }
    return false;
}

}  // namespace

UnixSocketAddress UnixSocketAddress::forPath(std::string_view path) {
    if (path.empty() || path.front() != '/') throw HushwardenError::socket("socket path is not absolute");
    if (path.find('\0') != std::string_view::npos) throw HushwardenError::socket("invalid socket path");
    UnixSocketAddress address;
    if (path.size() <= maximumPathBytes) {
        address.setPath(path);
        return address;
    }
    const std::size_t slash = path.rfind('/');
    const std::string folderPath(slash == 0 ? std::string_view("/") : path.substr(0, slash));
    const std::string_view name = path.substr(slash + 1);
    if (!isSinglePathComponent(name)) throw HushwardenError::socket("invalid socket path");
    // O_PATH opens the folder for naming only; the lookup of the socket through
    // /proc/self/fd/N is then as if the full path had been given.
    UniqueFd folder(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) throw HushwardenError::socketErrno(errno);
    UnixSocketAddress inside = inFolder(folder, name);
    inside.folder_ = std::move(folder);
    return inside;
}

UnixSocketAddress UnixSocketAddress::inFolder(const UniqueFd& folder, std::string_view name) {
    if (!folder.valid() || !isSinglePathComponent(name)) throw HushwardenError::socket("invalid socket path");
    std::string viaFolder = "/proc/self/fd/" + std::to_string(folder.get()) + "/";
    viaFolder.append(name);
    if (viaFolder.size() > maximumPathBytes) throw HushwardenError::socket("socket path is too long");
    UnixSocketAddress address;
    address.setPath(viaFolder);
    return address;
}

void UnixSocketAddress::setPath(std::string_view path) {
    address_ = sockaddr_un{};
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, path.data(), path.size());
    // The exact length: a pathname address ends at its NUL.
    length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

std::string_view UnixSocketAddress::path() const noexcept {
    if (length_ == 0) return {};
    return {address_.sun_path, length_ - offsetof(sockaddr_un, sun_path) - 1};
}

bool LocalPeer::isAlive() const noexcept {
    // A pidfd becomes readable when its process exits.
    pollfd entry{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        return ready == 0;
    }
}

UniqueFd UnixSocket::connect(std::string_view path, std::chrono::milliseconds connectTimeout, SocketTimeouts timeouts) {
    const UnixSocketAddress address = UnixSocketAddress::forPath(path);
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) throw HushwardenError::socketErrno(errno);
    configure(socket, timeouts.receive, timeouts.send);
    const Clock::time_point deadline = deadlineAfter(connectTimeout);

    for (;;) {
        if (::connect(socket.get(), address.data(), address.length()) == 0) break;
        const int error = errno;
        if (error == EAGAIN) {
            // Linux refuses a connect to a full backlog instead of queueing it.
            const auto now = Clock::now();
            if (now >= deadline) throw HushwardenError::socket("connection timed out");
            std::this_thread::sleep_for(std::min<Clock::duration>(kFullBacklogRetryDelay, deadline - now));
            continue;
        }
        if (error != EINPROGRESS && error != EINTR) throw HushwardenError::socketErrno(error);
        waitUntilWritable(socket, deadline);
        int pending = 0;
        socklen_t length = sizeof pending;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
            throw HushwardenError::socketErrno(errno);
        }
        if (pending != 0) throw HushwardenError::socketErrno(pending);
        break;
    }

    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        throw HushwardenError::socketErrno(errno);
    }
    return socket;
}

void UnixSocket::configure(const UniqueFd& socket, std::optional<std::chrono::milliseconds> receiveTimeout,
                           std::optional<std::chrono::milliseconds> sendTimeout) {
    if (receiveTimeout) {
        const timeval value = timevalOf(*receiveTimeout);
        if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) {
            throw HushwardenError::socketErrno(errno);
        }
    }
    if (sendTimeout) {
        const timeval value = timevalOf(*sendTimeout);
        if (::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0) {
            throw HushwardenError::socketErrno(errno);
        }
    }
}

PeerCredentials UnixSocket::peerCredentials(const UniqueFd& socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials || credentials.pid <= 0) {
        throwPeerUnidentified();
    }
    if (credentials.uid == static_cast<uid_t>(-1)) throw HushwardenError::socket("could not identify the local peer's user");
    return PeerCredentials{.pid = credentials.pid, .userID = credentials.uid};
}

LocalPeer UnixSocket::identifyPeer(const UniqueFd& socket, PidfdSource source) {
    // The peer connected before this moment; a process that started later cannot be it.
    timespec now{};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) throwPeerUnidentified();
    const PeerCredentials credentials = peerCredentials(socket);

    UniqueFd pidfd;
    bool fromPid = false;
    if (source == PidfdSource::peerSocket) {
        int received = -1;
        socklen_t length = sizeof received;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERPIDFD, &received, &length) == 0) {
            pidfd.reset(received);
        } else if (errno != ENOPROTOOPT) {
            // The kernel knows the option but has no process for it: the peer is gone.
            throwPeerUnidentified();
        }
    }
    if (!pidfd.valid()) {
        // Before Linux 6.5 the pid may already name a newcomer: the peer exited and its
        // pid was reused. Below, the newcomer must hold the peer's end of this very
        // connection, and have started before now and run as the peer's user.
        pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, credentials.pid, 0)));
        if (!pidfd.valid()) throwPeerUnidentified();
        fromPid = true;
    }

    const std::optional<ProcessEntry> entry = ProcessEntry::open(credentials.pid);
    if (!entry) throwPeerUnidentified();
    const std::optional<ProcStatFields> stat = entry->readStat();
    const std::optional<std::uint32_t> effectiveUser = entry->readEffectiveUserId();
    if (!stat || !effectiveUser || *effectiveUser != credentials.userID) throwPeerUnidentified();
    const std::optional<ProcessInstanceIdentity> instance = instanceFromStat(*stat);
    if (!instance || startedAfter(*instance, now)) throwPeerUnidentified();
    if (fromPid) {
        // Without socket diagnostics in the kernel only the checks above remain.
        const PeerSocket peerSocket = peerSocketOf(socket);
        if (peerSocket.answer == PeerSocket::Answer::known && !holdsSocket(*entry, peerSocket.inode)) {
            throwPeerUnidentified();
        }
    }

    LocalPeer peer(credentials, std::move(pidfd), *instance);
    // Checked last: alive now means alive during the reads above, so the pid number was
    // still the pidfd's process and /proc described it, not a successor.
    if (!peer.isAlive()) throwPeerUnidentified();
    return peer;
}

}  // namespace hushwarden
