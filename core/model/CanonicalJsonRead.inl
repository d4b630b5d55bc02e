// Strict typed reads of decoded JSON. Included at the end of CanonicalJson.h; the
// templates serve both nlohmann::json and SecretJson.
//
// Every refusal is a JsonDecodeError with a fixed sentence: a reader never quotes what
// it was given, because the same code reads the plaintext that carries secret values.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace hushwarden::JsonRead {

namespace detail {

// Judged without libm (the zsh helper reads these, and loading libm was a tenth of its every
// start): from 2^52 up every double is integral, and below that the cast is exact.
inline bool isIntegral(double value) {
    if (!std::isfinite(value)) return false;
    return std::fabs(value) >= 0x1p52 || static_cast<double>(static_cast<std::int64_t>(value)) == value;
}

// A double that holds an integral value outside the target range was an integer token
// too large for 64 bits (the reader keeps those as doubles, rounded: so the boundary
// itself counts as outside): out of range. Any other double (1.0, 0.5, 1e3) is a number
// written in a form an integer member never takes.
inline JsonDecodeError integerFromDouble(double value, double lowestOutside, double highestOutside) {
    const bool integral = isIntegral(value);
    if (integral && (value <= lowestOutside || value >= highestOutside)) {
        return JsonDecodeError(JsonDecodeError::Code::outOfRange);
    }
    return JsonDecodeError(JsonDecodeError::Code::wrongType);
}

}  // namespace detail

template <class Json>
const Json& member(const Json& object, std::string_view key) {
    const Json* found = optionalMember(object, key);
    if (found == nullptr) throw JsonDecodeError(JsonDecodeError::Code::missingKey);
    return *found;
}

template <class Json>
const Json* optionalMember(const Json& object, std::string_view key) {
    if (!object.is_object()) throw JsonDecodeError(JsonDecodeError::Code::wrongType);
    const auto& members = object.template get_ref<const typename Json::object_t&>();
    // The map's comparator is transparent, so the key is looked up without a copy.
    const auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
}

template <class Json>
const Json* presentMember(const Json& object, std::string_view key) {
    const Json* found = optionalMember(object, key);
    return (found == nullptr || found->is_null()) ? nullptr : found;
}

template <class Json>
const typename Json::string_t& string(const Json& value) {
    if (!value.is_string()) throw JsonDecodeError(JsonDecodeError::Code::wrongType);
    return value.template get_ref<const typename Json::string_t&>();
}

template <class Json>
bool boolean(const Json& value) {
    if (!value.is_boolean()) throw JsonDecodeError(JsonDecodeError::Code::wrongType);
    return value.template get<bool>();
}

template <class Json>
std::uint64_t unsignedInteger(const Json& value) {
    if (value.is_number_unsigned()) {
        return value.template get<std::uint64_t>();
    }
    if (value.is_number_integer()) {
        // Parsed text only gives signed integers for negative tokens; values built in
        // code hold small non-negative numbers this way too.
        const auto signedValue = value.template get<std::int64_t>();
        if (signedValue < 0) throw JsonDecodeError(JsonDecodeError::Code::outOfRange);
        return static_cast<std::uint64_t>(signedValue);
    }
    if (value.is_number_float()) {
        throw detail::integerFromDouble(value.template get<double>(), -1.0, 18446744073709551616.0);
    }
    throw JsonDecodeError(JsonDecodeError::Code::wrongType);
}

template <class Json>
std::int64_t signedInteger(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.template get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw JsonDecodeError(JsonDecodeError::Code::outOfRange);
        }
        return static_cast<std::int64_t>(unsignedValue);
    }
    if (value.is_number_integer()) {
        return value.template get<std::int64_t>();
    }
    if (value.is_number_float()) {
        throw detail::integerFromDouble(value.template get<double>(), -9223372036854775808.0,
                                        9223372036854775808.0);
    }
    throw JsonDecodeError(JsonDecodeError::Code::wrongType);
}

template <class Json>
double number(const Json& value) {
    if (!value.is_number()) throw JsonDecodeError(JsonDecodeError::Code::wrongType);
    const auto result = value.template get<double>();
    if (!std::isfinite(result)) throw JsonDecodeError(JsonDecodeError::Code::outOfRange);
    return result;
}

template <class Json>
Date date(const Json& value) {
    return Date(number(value));
}

template <class Json>
Uuid uuid(const Json& value) {
    const auto& text = string(value);
    const std::optional<Uuid> parsed = Uuid::parse(std::string_view(text.data(), text.size()));
    if (!parsed) throw JsonDecodeError(JsonDecodeError::Code::malformed);
    return *parsed;
}

template <class Json>
std::vector<unsigned char> base64(const Json& value) {
    const auto& text = string(value);
    std::optional<std::vector<unsigned char>> bytes = Base64::decode(std::string_view(text.data(), text.size()));
    if (!bytes) throw JsonDecodeError(JsonDecodeError::Code::malformed);
    return std::move(*bytes);
}

template <class Json>
SecretBytes base64Secret(const Json& value) {
    const auto& text = string(value);
    std::optional<SecretBytes> bytes = Base64::decodeSecret(std::string_view(text.data(), text.size()));
    if (!bytes) throw JsonDecodeError(JsonDecodeError::Code::malformed);
    return std::move(*bytes);
}

}  // namespace hushwarden::JsonRead
