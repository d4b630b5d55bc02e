#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/Date.h"
#include "core/model/Uuid.h"
#include "platform/base/FixedMessageError.h"
#include "platform/base/SecretBytes.h"
#include "platform/base/WipingAllocator.h"

namespace hushwarden {

// JSON that carries secret values: every string and container buffer is wiped when freed.
using SecretJson = nlohmann::basic_json<std::map, std::vector, WipingString, bool, std::int64_t, std::uint64_t,
                                        double, WipingAllocator>;

// Malformed JSON, or JSON of the wrong shape or type. It never quotes the input.
class JsonDecodeError final : public FixedMessageError {
public:
    // tooLarge: a text holds more values, or nests deeper, than its reader allows.
    enum class Code { malformed, missingKey, wrongType, outOfRange, tooLarge };
    explicit JsonDecodeError(Code code);
    [[nodiscard]] Code code() const noexcept { return code_; }

private:
    Code code_;
};

// Writing NaN or infinity, or anything else that has no canonical JSON form.
class JsonEncodeError final : public FixedMessageError {
public:
    JsonEncodeError();
};

// The one canonical writer for everything that is signed, digested or compared byte for
// byte: compact, object members sorted by name (UTF-8 byte order, which is scalar order),
// "/" not escaped, non-ASCII written as UTF-8, control characters escaped, integers in
// decimal, doubles in the shortest form that reads back to the same value (integral
// values without ".0"; -0.0 as "0", the form it reads back as). NaN, infinity, strings
// that are not UTF-8, binary values and nesting deeper than maximumDepth throw
// JsonEncodeError.
namespace CanonicalJson {

// Objects and arrays nest at most this deep, in both directions: hostile text cannot
// exhaust the stack, and everything the writer produces the reader accepts.
inline constexpr int maximumDepth = 64;

struct Options {
    // The associated-data variant escapes "/" as "\/".
    bool escapeSlash = false;
};

std::string encode(const nlohmann::json& value, Options options = {});
WipingString encode(const SecretJson& value, Options options = {});

// Parses a complete JSON text (RFC 8259; white space allowed around tokens), refusing
// trailing bytes, a byte-order mark, invalid UTF-8 and unpaired surrogate escapes, a
// name repeated in one object, nesting deeper than maximumDepth and numbers that overflow
// a double or underflow to zero. Integer tokens become unsigned (non-negative) or signed (negative)
// integers when they fit in 64 bits, doubles otherwise. Throws JsonDecodeError(malformed)
// without quoting the input; parseSecret builds every intermediate text in wiped memory.
nlohmann::json parse(std::string_view text);
SecretJson parseSecret(std::span<const unsigned char> bytes);

// What one text from a peer may make us build. The count is taken as the text is read,
// before each value is made, so a refused text never grows a tree beyond the limit: its
// cost is bounded by the limit, not by its size. A limit left out is the reader's own:
// ParseLimits{} reads as parse(text) does.
struct ParseLimits {
    // Every scalar, array and object counts as one value, at any depth; member names do not
    // count (each comes with its value).
    std::size_t maximumValues = std::numeric_limits<std::size_t>::max();
    // Containers around a value, as for maximumDepth: 1 allows an array or object of
    // scalars, 2 one more level of containers inside it.
    int maximumDepth = CanonicalJson::maximumDepth;
};
// As parse, and JsonDecodeError(tooLarge) at the first value past either limit.
nlohmann::json parse(std::string_view text, const ParseLimits& limits);

// True when `stored` is exactly the canonical encoding of its own parse: the rule for
// accepting signed or digest-pinned JSON.
bool isCanonical(std::string_view stored, Options options = {});

}  // namespace CanonicalJson

// Standard Base64 with padding. Decoding is strict: only the standard alphabet, length a
// multiple of 4, padding only at the end, unused bits zero (one text per byte string).
namespace Base64 {
std::string encode(std::span<const unsigned char> bytes);
std::optional<std::vector<unsigned char>> decode(std::string_view text);
std::optional<SecretBytes> decodeSecret(std::string_view text);
}  // namespace Base64

// Strict typed reads of decoded JSON; every refusal throws JsonDecodeError. Templates so
// they work on both json and SecretJson.
namespace JsonRead {

// The member `key` of an object; missingKey when absent, wrongType when `object` is not
// an object.
template <class Json>
const Json& member(const Json& object, std::string_view key);
// The member or nothing when absent (a JSON null counts as present and is a wrong type
// for every typed read below).
template <class Json>
const Json* optionalMember(const Json& object, std::string_view key);
// The member or nothing when absent or null, for records whose optional members read a
// JSON null as missing.
template <class Json>
const Json* presentMember(const Json& object, std::string_view key);

template <class Json>
const typename Json::string_t& string(const Json& value);
template <class Json>
bool boolean(const Json& value);
// An integer token of 0 to 2^64-1. Negatives, fractions, exponents and larger values
// are refused (outOfRange or wrongType).
template <class Json>
std::uint64_t unsignedInteger(const Json& value);
template <class Json>
std::int64_t signedInteger(const Json& value);
// Any finite JSON number.
template <class Json>
double number(const Json& value);
// A number of seconds since 2001-01-01 00:00:00 UTC.
template <class Json>
Date date(const Json& value);
// A UUID string in either case; other text is malformed.
template <class Json>
Uuid uuid(const Json& value);
// A strict Base64 string; other text is malformed.
template <class Json>
std::vector<unsigned char> base64(const Json& value);
template <class Json>
SecretBytes base64Secret(const Json& value);

}  // namespace JsonRead

// Writes of typed values in their canonical JSON form.
namespace JsonWrite {
inline nlohmann::json date(Date d) { return d.secondsSince2001(); }
inline nlohmann::json uuid(const Uuid& id) { return id.uuidString(); }
inline nlohmann::json base64(std::span<const unsigned char> bytes) { return Base64::encode(bytes); }
}  // namespace JsonWrite

}  // namespace hushwarden

#include "core/model/CanonicalJsonRead.inl"
