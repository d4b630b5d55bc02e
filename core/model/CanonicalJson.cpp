#include "core/model/CanonicalJson.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <type_traits>

namespace hushwarden {

namespace {

const char* sentence(JsonDecodeError::Code code) noexcept {
    switch (code) {
    case JsonDecodeError::Code::malformed:
        return "The data is malformed.";
    case JsonDecodeError::Code::missingKey:
        return "A required value is missing.";
    case JsonDecodeError::Code::wrongType:
        return "A value has the wrong type.";
    case JsonDecodeError::Code::outOfRange:
        return "A number is out of range.";
    case JsonDecodeError::Code::tooLarge:
        return "The data holds more than is allowed.";
    }
    return "Unexpected error.";
}

// Length of the well-formed UTF-8 sequence that starts at `p` with a byte of 0x80 or
// above, or 0. Follows the table of RFC 3629: overlong forms, encoded surrogates and
// values past U+10FFFF are refused, so one text has exactly one byte form.
std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) noexcept {
    const unsigned char lead = p[0];
    std::size_t length = 0;
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) secondLow = 0xA0;
        if (lead == 0xED) secondHigh = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) secondLow = 0x90;
        if (lead == 0xF4) secondHigh = 0x8F;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) < length) return 0;
    if (p[1] < secondLow || p[1] > secondHigh) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    }
    return length;
}

// ---------------------------------------------------------------------------------
// Writer

template <class Out>
void appendLiteral(Out& out, std::string_view text) {
    out.append(text.data(), text.size());
}

template <class Out, class Integer>
void appendInteger(Out& out, Integer value) {
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
}

template <class Out>
void appendDouble(Out& out, double value) {
    if (!std::isfinite(value)) throw JsonEncodeError();
    if (value == 0.0) {
        // -0.0 reads back as the integer 0; writing "-0" would make a stored value fail
        // its own canonical check once read and written again.
        out.push_back('0');
        return;
    }
    // The plain to_chars overload gives the shortest text that reads back to the same
    // double, choosing between fixed and exponent form by length: 725846400.0 becomes
    // "725846400", 1e300 "1e+300". It does not depend on the locale.
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (result.ec != std::errc{}) throw JsonEncodeError();
    out.append(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
}

template <class Out, class Text>
void appendString(Out& out, const Text& text, CanonicalJson::Options options) {
    static constexpr char hexDigits[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    out.push_back('"');
    while (p < end) {
        // Characters written as they are go out in one copy per stretch.
        const auto* const stretch = p;
        while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\' && (*p != '/' || !options.escapeSlash)) {
            ++p;
        }
        if (p != stretch) {
            out.append(reinterpret_cast<const char*>(stretch), static_cast<std::size_t>(p - stretch));
            continue;
        }
        const unsigned char c = *p;
        if (c >= 0x80) {
            const std::size_t length = utf8SequenceLength(p, end);
            if (length == 0) throw JsonEncodeError();
            out.append(reinterpret_cast<const char*>(p), length);
            p += length;
            continue;
        }
        switch (c) {
        case '"': appendLiteral(out, "\\\""); break;
        case '\\': appendLiteral(out, "\\\\"); break;
        case '/':
            if (options.escapeSlash) {
                appendLiteral(out, "\\/");
            } else {
                out.push_back('/');
            }
            break;
        case '\b': appendLiteral(out, "\\b"); break;
        case '\f': appendLiteral(out, "\\f"); break;
        case '\n': appendLiteral(out, "\\n"); break;
        case '\r': appendLiteral(out, "\\r"); break;
        case '\t': appendLiteral(out, "\\t"); break;
        default:
            if (c < 0x20) {
                const char escape[] = {'\\', 'u', '0', '0', hexDigits[c >> 4], hexDigits[c & 0x0F]};
                out.append(escape, sizeof escape);
            } else {
                out.push_back(static_cast<char>(c));
            }
            break;
        }
        ++p;
    }
    out.push_back('"');
}

template <class Json, class Out>
void appendValue(Out& out, const Json& value, CanonicalJson::Options options, int depth) {
    switch (value.type()) {
    case nlohmann::detail::value_t::null:
        appendLiteral(out, "null");
        return;
    case nlohmann::detail::value_t::boolean:
        appendLiteral(out, value.template get<bool>() ? "true" : "false");
        return;
    case nlohmann::detail::value_t::number_integer:
        appendInteger(out, value.template get<typename Json::number_integer_t>());
        return;
    case nlohmann::detail::value_t::number_unsigned:
        appendInteger(out, value.template get<typename Json::number_unsigned_t>());
        return;
    case nlohmann::detail::value_t::number_float:
        appendDouble(out, value.template get<double>());
        return;
    case nlohmann::detail::value_t::string:
        appendString(out, value.template get_ref<const typename Json::string_t&>(), options);
        return;
    case nlohmann::detail::value_t::object: {
        if (depth >= CanonicalJson::maximumDepth) throw JsonEncodeError();
        // The map keeps its keys in char_traits order, which compares bytes as unsigned:
        // UTF-8 byte order, the same as Unicode scalar order.
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : value.template get_ref<const typename Json::object_t&>()) {
            if (!first) out.push_back(',');
            first = false;
            appendString(out, key, options);
            out.push_back(':');
            appendValue(out, member, options, depth + 1);
        }
        out.push_back('}');
        return;
    }
    case nlohmann::detail::value_t::array: {
        if (depth >= CanonicalJson::maximumDepth) throw JsonEncodeError();
        out.push_back('[');
        bool first = true;
        for (const auto& element : value.template get_ref<const typename Json::array_t&>()) {
            if (!first) out.push_back(',');
            first = false;
            appendValue(out, element, options, depth + 1);
        }
        out.push_back(']');
        return;
    }
    case nlohmann::detail::value_t::binary:
    case nlohmann::detail::value_t::discarded:
        throw JsonEncodeError();
    }
    throw JsonEncodeError();
}

// ---------------------------------------------------------------------------------
// Reader
//
// Our own reader rather than nlohmann's: its parser keeps the raw bytes of the last
// token in an unwiped buffer and copies them into its exception texts, which for the
// sealed plaintext would leave value bytes in freed memory. It also silently keeps one
// of two members with the same name, where a signed text must mean one thing only.

template <class Json>
class Parser {
public:
    Parser(const unsigned char* begin, const unsigned char* end, CanonicalJson::ParseLimits limits = {}) noexcept
        : p_(begin), end_(end), valuesLeft_(limits.maximumValues),
          depthLimit_(std::min(limits.maximumDepth, CanonicalJson::maximumDepth)),
          depthLimitIsCallers_(limits.maximumDepth < CanonicalJson::maximumDepth) {}

    Json document() {
        Json result = value(0);
        skipWhitespace();
        if (p_ != end_) fail();
        return result;
    }

private:
    using String = typename Json::string_t;

    [[noreturn]] static void fail() { throw JsonDecodeError(JsonDecodeError::Code::malformed); }

    void skipWhitespace() noexcept {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    unsigned char peek() {
        if (p_ == end_) fail();
        return *p_;
    }

    void expect(unsigned char c) {
        if (peek() != c) fail();
        ++p_;
    }

    void literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size()) fail();
        for (const char c : word) {
            if (*p_ != static_cast<unsigned char>(c)) fail();
            ++p_;
        }
    }

    // Counted before the value is made: the tree of a refused text stops at the limit.
    void countValue() {
        if (valuesLeft_ == 0) throw JsonDecodeError(JsonDecodeError::Code::tooLarge);
        --valuesLeft_;
    }

    // A container at this depth would be one too deep. Past a caller's own limit that is
    // a text too large for it; past the reader's, a malformed one, as it always was.
    void checkContainerDepth(int depth) const {
        if (depth < depthLimit_) return;
        if (depthLimitIsCallers_) throw JsonDecodeError(JsonDecodeError::Code::tooLarge);
        fail();
    }

    // `depth` counts the containers around this value; recursion stops at maximumDepth.
    Json value(int depth) {
        skipWhitespace();
        (void)peek();
        countValue();
        switch (peek()) {
        case '{': return object(depth);
        case '[': return array(depth);
        case '"': {
            ++p_;
            String text = string();
            return Json(std::move(text));
        }
        case 't': literal("true"); return Json(true);
        case 'f': literal("false"); return Json(false);
        case 'n': literal("null"); return Json(nullptr);
        default: return number();
        }
    }

    Json object(int depth) {
        checkContainerDepth(depth);
        ++p_;
        Json result = Json::object();
        auto& members = result.template get_ref<typename Json::object_t&>();
        skipWhitespace();
        if (peek() == '}') {
            ++p_;
            return result;
        }
        for (;;) {
            skipWhitespace();
            expect('"');
            String key = string();
            skipWhitespace();
            expect(':');
            Json member = value(depth + 1);
            // A repeated name would let two readers see two different documents in the
            // same signed bytes.
            if (!members.emplace(std::move(key), std::move(member)).second) fail();
            skipWhitespace();
            const unsigned char c = peek();
            ++p_;
            if (c == '}') return result;
            if (c != ',') fail();
        }
    }

    Json array(int depth) {
        checkContainerDepth(depth);
        ++p_;
        Json result = Json::array();
        auto& elements = result.template get_ref<typename Json::array_t&>();
        skipWhitespace();
        if (peek() == ']') {
            ++p_;
            return result;
        }
        for (;;) {
            elements.push_back(value(depth + 1));
            skipWhitespace();
            const unsigned char c = peek();
            ++p_;
            if (c == ']') return result;
            if (c != ',') fail();
        }
    }

    unsigned hexQuad() {
        if (end_ - p_ < 4) fail();
        unsigned result = 0;
        for (int i = 0; i < 4; ++i) {
            const unsigned char c = *p_++;
            unsigned digit = 0;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            } else {
                fail();
            }
            result = (result << 4) | digit;
        }
        return result;
    }

    static void appendUtf8(String& out, unsigned scalar) {
        if (scalar < 0x80) {
            out.push_back(static_cast<char>(scalar));
        } else if (scalar < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
            out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
        } else if (scalar < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
            out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
            out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
        }
    }

    // After the opening quote. The text is built straight into the value's own string
    // type, so a secret never passes through an unwiped buffer.
    String string() {
        String result;
        for (;;) {
            // The longest stretch that needs no decoding (printable ASCII other than the
            // quote and the backslash, and whole, valid UTF-8 sequences) goes in with one
            // copy: a long Base64 member costs one append, not one per character.
            const unsigned char* const stretch = p_;
            while (p_ < end_) {
                const unsigned char c = *p_;
                if (c == '"' || c == '\\' || c < 0x20) break;
                if (c < 0x80) {
                    ++p_;
                    continue;
                }
                const std::size_t length = utf8SequenceLength(p_, end_);
                if (length == 0) fail();
                p_ += length;
            }
            result.append(reinterpret_cast<const char*>(stretch), static_cast<std::size_t>(p_ - stretch));
            const unsigned char c = peek();
            if (c == '"') {
                ++p_;
                return result;
            }
            if (c < 0x20) fail();
            ++p_;
            const unsigned char escaped = peek();
            ++p_;
            switch (escaped) {
            case '"': result.push_back('"'); break;
            case '\\': result.push_back('\\'); break;
            case '/': result.push_back('/'); break;
            case 'b': result.push_back('\b'); break;
            case 'f': result.push_back('\f'); break;
            case 'n': result.push_back('\n'); break;
            case 'r': result.push_back('\r'); break;
            case 't': result.push_back('\t'); break;
            case 'u': {
                unsigned scalar = hexQuad();
                if (scalar >= 0xDC00 && scalar <= 0xDFFF) fail();
                if (scalar >= 0xD800 && scalar <= 0xDBFF) {
                    // Only a high surrogate followed by a low one names a scalar; a lone
                    // half has no UTF-8 form.
                    expect('\\');
                    expect('u');
                    const unsigned low = hexQuad();
                    if (low < 0xDC00 || low > 0xDFFF) fail();
                    scalar = 0x10000 + ((scalar - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUtf8(result, scalar);
                break;
            }
            default: fail();
            }
        }
    }

    bool digitAhead() const noexcept { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; }

    void digits() {
        if (!digitAhead()) fail();
        while (digitAhead()) ++p_;
    }

    Json number() {
        const unsigned char* const start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (peek() == '0') {
            ++p_;
        } else {
            digits();
        }
        bool integral = true;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            digits();
            integral = false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            digits();
            integral = false;
        }
        const char* const first = reinterpret_cast<const char*>(start);
        const char* const last = reinterpret_cast<const char*>(p_);
        if (integral) {
            if (negative) {
                std::int64_t signedValue = 0;
                const auto result = std::from_chars(first, last, signedValue);
                if (result.ec == std::errc{} && result.ptr == last) return Json(signedValue);
            } else {
                std::uint64_t unsignedValue = 0;
                const auto result = std::from_chars(first, last, unsignedValue);
                if (result.ec == std::errc{} && result.ptr == last) return Json(unsignedValue);
            }
            // Past 64 bits: kept as a double, which integer reads refuse as out of range.
        }
        double floating = 0;
        const auto result = std::from_chars(first, last, floating, std::chars_format::general);
        // Overflow and underflow to zero are refused: such a number has no canonical form
        // that reads back as itself.
        if (result.ec != std::errc{} || result.ptr != last || !std::isfinite(floating)) fail();
        return Json(floating);
    }

    const unsigned char* p_;
    const unsigned char* const end_;
    std::size_t valuesLeft_;
    const int depthLimit_;
    // The depth limit is the caller's, tighter than the reader's own.
    const bool depthLimitIsCallers_;
};

constexpr std::string_view base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> base64Values() {
    std::array<signed char, 256> values{};
    for (auto& v : values) v = -1;
    for (std::size_t i = 0; i < base64Alphabet.size(); ++i) {
        values[static_cast<unsigned char>(base64Alphabet[i])] = static_cast<signed char>(i);
    }
    return values;
}

constexpr std::array<signed char, 256> base64Table = base64Values();

// The decoded size of a strict Base64 text, or nothing when its shape is wrong.
std::optional<std::size_t> base64DecodedSize(std::string_view text) noexcept {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = (text[text.size() - 2] == '=') ? 2 : 1;
    return text.size() / 4 * 3 - padding;
}

// Decodes into `out`, which has exactly the decoded size. Every character must come from
// the standard alphabet except the padding at the end, and the bits the padding leaves
// unused must be zero: otherwise several texts would decode to the same bytes.
bool base64DecodeInto(std::string_view text, std::span<unsigned char> out) noexcept {
    std::size_t written = 0;
    std::size_t i = 0;
    // Every quantum before the last is four alphabet characters and three whole bytes
    // (padding there is not in the alphabet): decoded without the padding rules.
    const std::size_t leading = text.size() < 4 ? 0 : text.size() / 4 - 1;
    if (leading * 3 > out.size()) return false;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    for (; i < leading * 4; i += 4) {
        const int a = base64Table[in[i]];
        const int b = base64Table[in[i + 1]];
        const int c = base64Table[in[i + 2]];
        const int d = base64Table[in[i + 3]];
        if ((a | b | c | d) < 0) return false;
        const auto group = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                           (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
        out[written] = static_cast<unsigned char>(group >> 16);
        out[written + 1] = static_cast<unsigned char>(group >> 8);
        out[written + 2] = static_cast<unsigned char>(group);
        written += 3;
    }
    for (; i < text.size(); i += 4) {
        const bool lastQuantum = i + 4 == text.size();
        std::array<int, 4> sextets{};
        std::size_t present = 4;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            if (c == '=' && lastQuantum && j >= 2) {
                // Padding runs to the end: "x=" followed by a letter is not padding.
                if (j == 2 && text[i + 3] != '=') return false;
                present = j;
                break;
            }
            const int v = base64Table[static_cast<unsigned char>(c)];
            if (v < 0) return false;
            sextets[j] = v;
        }
        const std::uint32_t group = (static_cast<std::uint32_t>(sextets[0]) << 18) |
                                    (static_cast<std::uint32_t>(sextets[1]) << 12) |
                                    (static_cast<std::uint32_t>(sextets[2]) << 6) |
                                    static_cast<std::uint32_t>(sextets[3]);
        if (present == 2 && (group & 0xFFFF) != 0) return false;
        if (present == 3 && (group & 0xFF) != 0) return false;
        const std::size_t bytes = present - 1;
        for (std::size_t k = 0; k < bytes; ++k) {
            if (written == out.size()) return false;
            out[written++] = static_cast<unsigned char>(group >> (16 - 8 * k));
        }
    }
    return written == out.size();
}

}  // namespace

JsonDecodeError::JsonDecodeError(Code code) : FixedMessageError(sentence(code)), code_(code) {}

JsonEncodeError::JsonEncodeError() : FixedMessageError("The value cannot be written as canonical JSON.") {}

namespace CanonicalJson {

std::string encode(const nlohmann::json& value, Options options) {
    std::string out;
    appendValue(out, value, options, 0);
    return out;
}

WipingString encode(const SecretJson& value, Options options) {
    WipingString out;
    appendValue(out, value, options, 0);
    return out;
}

nlohmann::json parse(std::string_view text) {
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    return Parser<nlohmann::json>(begin, begin + text.size()).document();
}

nlohmann::json parse(std::string_view text, const ParseLimits& limits) {
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    return Parser<nlohmann::json>(begin, begin + text.size(), limits).document();
}

SecretJson parseSecret(std::span<const unsigned char> bytes) {
    return Parser<SecretJson>(bytes.data(), bytes.data() + bytes.size()).document();
}

bool isCanonical(std::string_view stored, Options options) {
    try {
        return encode(parse(stored), options) == stored;
    } catch (const JsonDecodeError&) {
        return false;
    } catch (const JsonEncodeError&) {
        return false;
    }
}

}  // namespace CanonicalJson

namespace Base64 {

std::string encode(std::span<const unsigned char> bytes) {
    // Written into its final size: the Base64 of a sealed value or a catalog is the bulk of
    // what the store encodes.
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        *o++ = base64Alphabet[(group >> 18) & 0x3F];
        *o++ = base64Alphabet[(group >> 12) & 0x3F];
        *o++ = base64Alphabet[(group >> 6) & 0x3F];
        *o++ = base64Alphabet[group & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
        *o++ = base64Alphabet[(group >> 18) & 0x3F];
        *o++ = base64Alphabet[(group >> 12) & 0x3F];
        if (rest == 2) *o = base64Alphabet[(group >> 6) & 0x3F];
    }
    return out;
}

std::optional<std::vector<unsigned char>> decode(std::string_view text) {
    const std::optional<std::size_t> size = base64DecodedSize(text);
    if (!size) return std::nullopt;
    std::vector<unsigned char> out(*size);
    if (!base64DecodeInto(text, out)) return std::nullopt;
    return out;
}

std::optional<SecretBytes> decodeSecret(std::string_view text) {
    const std::optional<std::size_t> size = base64DecodedSize(text);
    if (!size) return std::nullopt;
    // Decoded straight into wiped memory; a refusal half way wipes what was written.
    SecretBytes out(*size);
    if (!base64DecodeInto(text, out.mutableBytes())) return std::nullopt;
    return out;
}

}  // namespace Base64

}  // namespace hushwarden
