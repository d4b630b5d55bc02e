#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <limits>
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
//
// The pre-scan also counts values (every scalar, array and object), so that no body is
// made into a tree larger than its type's largest legitimate one: 64 KiB of "[0,0,..."
// would otherwise become tens of thousands of values. Unknown keys are refused anyway,
// so the limits are exact, with no margin.
namespace ManagementJSONCodec {

inline constexpr std::size_t maximumFrameBytes = 65'536;
inline constexpr std::size_t maximumResponseFrameBytes = 16 * 1024 * 1024;
inline constexpr int maximumDepth = 32;

// A record: its object, five scalars, and its scope's object, kind, list and folders, and the
// list of the folders chosen with each one's object, path, device and inode.
inline constexpr std::size_t maximumRecordValues = 10 + 5 * ManagementRequestedScope::maximumFolderCount;
// The largest of every other message: a preflight adding a variable with the most folders
// (its object, version, request id, operation object, kind, name, and the scope's object,
// kind, list and folders, and the list of resolved folders with each one's object, path,
// device and inode).
inline constexpr std::size_t maximumMessageValues = 10 + 5 * ManagementRequestedScope::maximumFolderCount;
// The finished response of a full list: its object, version, request id, code, the
// payload's object, kind and list, and every record.
inline constexpr std::size_t maximumResponseValues =
    7 + ManagementFinishedPayload::maximumRecords * maximumRecordValues;

template <class T>
constexpr std::size_t maximumValues() {
    return std::is_same_v<T, ManagementFinishedResponse> || std::is_same_v<T, ManagementFinishedPayload>
               ? maximumResponseValues
               : maximumMessageValues;
}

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
// duplicateJSONKey from the pre-scan, limitExceeded from it for more values than T's
// largest tree holds, then the type's own errors; anything the JSON reader refuses is
// invalidJSON.
template <class T>
[[nodiscard]] T decode(std::span<const unsigned char> body);

// The strict pre-scan alone; limitExceeded past `maximumValues` values.
void validateStrictJson(std::span<const unsigned char> body,
                        std::size_t maximumValues = std::numeric_limits<std::size_t>::max());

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

// The 4 bytes that go before a body of that many bytes, for a writer of its own.
[[nodiscard]] std::array<unsigned char, 4> headerFor(std::size_t bodyBytes) noexcept;

// The length is checked against T's limit before anything is allocated.
template <class T>
[[nodiscard]] T receive(const UniqueFd& socket);

void writeAll(std::span<const unsigned char> bytes, const UniqueFd& socket);
void readExactly(std::span<unsigned char> buffer, const UniqueFd& socket);

}  // namespace ManagementWireProtocol

}  // namespace hushwarden
