#pragma once

#include <cstddef>
#include <span>

#include "platform/base/SecretBytes.h"
#include "platform/base/UniqueFd.h"

namespace hushwarden {

// The frame of the agent socket: a 4-byte big-endian length, then exactly that many
// bytes of JSON. Stateless; each call blocks on its own descriptor and leaves it open.
// Time-outs are the socket's own (UnixSocket::configure).
//
// Failures are HushwardenError: requestTooLarge, or socket with "operation timed out"
// (EAGAIN: the socket's time-out expired), "connection closed before the message
// completed" (end of file inside a frame) or the system's text. After any failure the
// stream is out of step and the caller closes it.
namespace WireProtocol {

inline constexpr std::size_t headerSize = 4;
// A body of exactly this size is allowed.
inline constexpr std::size_t maximumBodySize = 4'194'304;

// Writes one frame with MSG_NOSIGNAL. A body over the limit fails with requestTooLarge
// before any byte is written.
void sendFrame(const UniqueFd& socket, std::span<const unsigned char> body);

// The whole frame of `body`, header and body, in wiped memory. A body over the limit fails
// with requestTooLarge.
[[nodiscard]] SecretBytes frame(std::span<const unsigned char> body);

// Reads one frame. The announced length is checked before anything is allocated, so a
// peer can make us hold at most `maximumBody` bytes; a longer one fails with
// requestTooLarge with no body byte read. The body goes straight into wiped memory: an
// answer carries secret values. A length of 0 gives an empty body.
[[nodiscard]] SecretBytes receiveFrame(const UniqueFd& socket, std::size_t maximumBody = maximumBodySize);

}  // namespace WireProtocol

}  // namespace hushwarden
