/*
 * Carries messages over a stream socket as frames: a header with the body length, high byte first,
 * then the body. Sending and receiving both loop over partial transfers, so callers see a whole
 * frame or a HushwardenError. Outgoing bodies are limited by the protocol's own maximum, incoming
 * ones by the limit the caller passes.
 */
#include "core/ipc/WireProtocol.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "core/model/HushwardenError.h"

namespace hushwarden {

namespace {

// On a blocking socket with SO_RCVTIMEO or SO_SNDTIMEO set, EAGAIN means that the time limit ran
// out.
[[noreturn]] void throwForErrno(int error) {
    if (error == EAGAIN || error == EWOULDBLOCK) throw HushwardenError::socket("operation timed out");
    throw HushwardenError::socketErrno(error);
}

// A stream may deliver fewer bytes than asked for, so this reads on until the span is full. An
// empty span returns without touching the socket.
void readExactly(const UniqueFd& socket, std::span<unsigned char> into) {
    std::size_t filled = 0;
    while (filled < into.size()) {
        const ssize_t n = ::read(socket.get(), into.data() + filled, into.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwForErrno(errno);
        }
        if (n == 0) throw HushwardenError::socket("connection closed before the message completed");
        filled += static_cast<std::size_t>(n);
    }
}

// Header and body leave in one sendmsg where the socket buffer allows, so a short frame
// is never split into two packets the peer has to reassemble.
void writeAll(const UniqueFd& socket, std::array<iovec, 2> parts) {
    // Index of the first part that may still hold unsent bytes; the parts before it are done.
    std::size_t first = 0;
    while (first < parts.size()) {
        // Also skips an empty body, which would otherwise lead to a send of zero bytes and the
        // error below.
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        msghdr message{};
        message.msg_iov = parts.data() + first;
        message.msg_iovlen = parts.size() - first;
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end
        // the process.
        const ssize_t n = ::sendmsg(socket.get(), &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwForErrno(errno);
        }
        if (n == 0) throwForErrno(errno != 0 ? errno : EIO);
        auto sent = static_cast<std::size_t>(n);
        // Moves past what was sent. With parts of 4 and 10 bytes and 6 sent, the first is used up
        // and the second advances by 2, leaving 8.
        for (std::size_t i = first; i < parts.size() && sent > 0; ++i) {
            const std::size_t taken = std::min(sent, parts[i].iov_len);
            parts[i].iov_base = static_cast<unsigned char*>(parts[i].iov_base) + taken;
            parts[i].iov_len -= taken;
            sent -= taken;
        }
    }
}

iovec partOf(std::span<const unsigned char> bytes) {
    // iovec has no const variant; sendmsg only reads through it.
    return iovec{const_cast<unsigned char*>(bytes.data()), bytes.size()};
}

// The size is checked before it is narrowed to 32 bits. A body of 300 bytes gives 0, 0, 1, 44.
std::array<unsigned char, WireProtocol::headerSize> headerOf(std::size_t size) {
    if (size > WireProtocol::maximumBodySize) throw HushwardenError(HushwardenError::Code::requestTooLarge);
    const auto length = static_cast<std::uint32_t>(size);
    return {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
            static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
}

}  // namespace

// An oversized body throws before any byte leaves, so the stream stays at a frame boundary.
void WireProtocol::sendFrame(const UniqueFd& socket, std::span<const unsigned char> body) {
    std::array<unsigned char, headerSize> header = headerOf(body.size());
    writeAll(socket, {iovec{header.data(), header.size()}, partOf(body)});
}

SecretBytes WireProtocol::frame(std::span<const unsigned char> body) {
    const std::array<unsigned char, headerSize> header = headerOf(body.size());
    SecretBytes whole(headerSize + body.size());
    std::span<unsigned char> into = whole.mutableBytes();
    std::copy(header.begin(), header.end(), into.begin());
    std::copy(body.begin(), body.end(), into.begin() + headerSize);
    return whole;
}

SecretBytes WireProtocol::receiveFrame(const UniqueFd& socket, std::size_t maximumBody) {
    std::array<unsigned char, headerSize> header{};
    readExactly(socket, header);
    // Each byte is widened first, because a plain unsigned char would be promoted to a signed int
    // before the shift.
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    // Checked before the buffer is allocated, so the announced length cannot demand more memory
    // than the caller allows. The body stays unread, so the socket is then no longer at the start
    // of a frame.
    if (length > maximumBody) throw HushwardenError(HushwardenError::Code::requestTooLarge);
    SecretBytes body(length);
    readExactly(socket, body.mutableBytes());
    return body;
}

}  // namespace hushwarden
