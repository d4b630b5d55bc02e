#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/ManagementProtocol.h"
#include "platform/base/UniqueFd.h"

namespace hushwarden {

// The one JSON form of the management messages, used by both ends. Writing is the
// canonical writer (compact, keys sorted, "/" unescaped), so the same value always gives
// the same bytes: the operation digest depends on it. Reading is strict: a pre-scan
// refuses what a well-behaved peer never sends (not UTF-8, trailing bytes, nesting
// deeper than 32, repeated keys), then each type refuses unknown and missing keys.
//
// Frame limits differ by direction. Everything the tool sends, and the challenge, fits
// 65536 bytes, so a local peer can make the application allocate no more than that. The
// finished response may take up to maximumResponseFrameBytes: a list of 256 variables
// with 32 folders of long paths each needs several megabytes, and only the tool, which
// chose to talk to the application, reads it.
namespace ManagementJSONCodec {

inline constexpr std::size_t maximumFrameBytes = 65'536;
inline constexpr std::size_t maximumResponseFrameBytes = 16 * 1024 * 1024;
inline constexpr int maximumDepth = 32;

// The largest body of a message of type T, in either direction.
template <class T>
constexpr std::size_t maximumBodyBytes() {
    return std::is_same_v<T, ManagementFinishedResponse> ? maximumResponseFrameBytes : maximumFrameBytes;
}

// The value's JSON bytes. Its own rules throw first (invalidVersion, invalidMessage,
// limitExceeded); an empty or over-limit result is frameTooLarge.
template <class T>
[[nodiscard]] std::string encode(const T& value);

// Decodes one body: frameTooLarge for an empty or over-limit body, invalidJSON and
// duplicateJSONKey from the pre-scan, then the type's own errors; anything the JSON
// reader refuses is invalidJSON.
template <class T>
[[nodiscard]] T decode(std::span<const unsigned char> body);

// The strict pre-scan alone.
void validateStrictJson(std::span<const unsigned char> body);

// The key check every decoder runs first: unknownJSONKey (carrying the key) for a key
// outside `allowed`, invalidMessage when a `required` key is absent, invalidJSON when
// the value is not an object. Returns the keys present.
std::vector<std::string> requireKeys(const nlohmann::json& object, std::initializer_list<std::string_view> allowed,
                                     std::initializer_list<std::string_view> required);

}  // namespace ManagementJSONCodec

// One message per frame: a 4-byte big-endian length, then the JSON body. The caller owns
// the socket and its time-outs. Every failure is a ManagementProtocolError: timedOut
// (the socket's time-out), connectionClosed (end of stream inside a frame), ioFailure
// (errno), invalidMessage (length 0), frameTooLarge, or the codec's errors. After any
// failure the stream is out of step and the caller closes it.
namespace ManagementWireProtocol {

inline constexpr std::size_t maximumFrameBytes = ManagementJSONCodec::maximumFrameBytes;

// Writes with MSG_NOSIGNAL (Linux has no SO_NOSIGPIPE): a peer that left gives EPIPE.
template <class T>
void send(const T& message, const UniqueFd& socket);

// The length is checked against T's limit before anything is allocated.
template <class T>
[[nodiscard]] T receive(const UniqueFd& socket);

void writeAll(std::span<const unsigned char> bytes, const UniqueFd& socket);
void readExactly(std::span<unsigned char> buffer, const UniqueFd& socket);

}  // namespace ManagementWireProtocol

}  // namespace hushwarden
