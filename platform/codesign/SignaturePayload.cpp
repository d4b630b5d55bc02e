// The signature block's payload and trailer: text and numbers only, no crypto library,
// so the shell helper can read a block and leave the checks that need one to a library
// it loads only when its cache has no answer.
#include "platform/codesign/SignatureBlock.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/codesign/CodeSigningError.h"

namespace hushwarden {

namespace {

// Writes two digits for each byte, high half first, so the byte 0xA5 becomes "a5".
// digestFromLowerHex reverses this exactly.
std::string lowerHex(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

// Only the lower-case form is accepted, so one digest has one text.
std::optional<Sha256Digest> digestFromLowerHex(std::string_view text) noexcept {
    // The length check keeps the loop below inside the text, which it reads at 2 * i and 2 * i +
    // 1.
    if (text.size() != kSha256DigestSize * 2) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    Sha256Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        // For the pair "3f" high is 3 and low is 15, giving 3 * 16 + 15 = 63. An upper-case "3F"
        // gives -1 for the second digit and is refused.
        const int high = nibble(text[2 * i]);
        const int low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        digest[i] = static_cast<unsigned char>((high << 4) | low);
    }
    return digest;
}

// Each byte is widened to 32 unsigned bits before its shift, because shifting a promoted int by 24
// could reach the sign bit. The bytes 00 00 01 2C give 256 + 44 = 300. The caller must provide
// four readable bytes.
std::uint32_t readBigEndian32(const unsigned char* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

}  // namespace

// Expects exactly the trailer: the magic first, then the block length as four big-endian bytes. A
// result says that the trailer is well formed and its length plausible, and nothing about the
// signature itself.
std::optional<std::size_t> signatureBlockLength(std::span<const unsigned char> trailer, std::uint64_t fileSize) noexcept {
    if (trailer.size() != SignatureBlock::kTrailerSize) return std::nullopt;
    if (!std::equal(SignatureBlock::kMagic.begin(), SignatureBlock::kMagic.end(), trailer.begin())) return std::nullopt;
    const std::uint32_t length = readBigEndian32(trailer.data() + SignatureBlock::kMagic.size());
    // The length comes from the file, so it is bounded here before a caller uses it. Since it
    // cannot exceed fileSize, subtracting it from the file size cannot wrap.
    if (length < SignatureBlock::kMinimumBlockSize || length > SignatureBlock::kMaximumBlockSize || length > fileSize) {
        return std::nullopt;
    }
    return length;
}

// Both identifiers are checked before they are joined into the text, since nothing here escapes
// them. Flags and version are written as given; decodeSignaturePayload is the one that restricts
// their values.
std::string encodeSignaturePayload(const SignedCodeFacts& facts) {
    if (!isValidSigningIdentifier(facts.identifier) || !isValidTeamIdentifier(facts.teamIdentifier)) {
        throw CodeSigningError(CodeSigningError::Code::invalidIdentifier);
    }
    // Both rules admit only characters that JSON writes as they are, so the canonical form
    // is this concatenation with the keys in ascending order.
    std::string out;
    out += R"({"cdhash":")";
    out += lowerHex(facts.cdhash);
    out += R"(","flags":)";
    out += std::to_string(facts.flags);
    out += R"(,"identifier":")";
    out += facts.identifier;
    out += R"(","teamIdentifier":")";
    out += facts.teamIdentifier;
    out += R"(","version":)";
    out += std::to_string(facts.version);
    out += "}";
    return out;
}

std::optional<SignedCodeFacts> decodeSignaturePayload(std::string_view payload) {
    // Checked before parsing, so the size of the input the parser works on is bounded.
    if (payload.size() > SignatureBlock::kMaximumPayloadSize) return std::nullopt;
    const nlohmann::json json = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, malformed text yields a discarded value, which is not an object and so
    // ends here too. Five members, together with the five lookups below, leave no room for an
    // unknown key.
    if (!json.is_object() || json.size() != 5) return std::nullopt;
    // The returned pointer refers into json, so it is valid while json lives, which is until this
    // function returns.
    const auto text = [&json](const char* key) -> const std::string* {
        const auto found = json.find(key);
        return found != json.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
    };
    const auto number = [&json](const char* key) -> std::optional<std::uint64_t> {
        // Negative numbers and fractions such as 0.0 are not unsigned in the parser's terms and
        // are refused, not converted.
        const auto found = json.find(key);
        if (found == json.end() || !found->is_number_unsigned()) return std::nullopt;
        return found->get<std::uint64_t>();
    };
    const std::string* cdhash = text("cdhash");
    const std::string* identifier = text("identifier");
    const std::string* team = text("teamIdentifier");
    const std::optional<std::uint64_t> flags = number("flags");
    const std::optional<std::uint64_t> version = number("version");
    if (cdhash == nullptr || identifier == nullptr || team == nullptr || !flags || !version) return std::nullopt;
    if (*flags != 0 || *version != SignatureBlock::kFormatVersion) return std::nullopt;
    if (!isValidSigningIdentifier(*identifier) || !isValidTeamIdentifier(*team)) return std::nullopt;
    const std::optional<Sha256Digest> digest = digestFromLowerHex(*cdhash);
    if (!digest) return std::nullopt;

    SignedCodeFacts facts{*identifier, *team, *digest, *flags, *version};
    // Encoding the facts again and comparing bytes refuses every other spelling of the same
    // values: extra spaces, another key order, escaped characters, or a repeated key that the
    // parser folded into one. The identifiers passed their rules above, so the encoder does not
    // throw invalidIdentifier here.
    if (encodeSignaturePayload(facts) != payload) return std::nullopt;
    return facts;
}

bool endsWithSignatureTrailer(std::span<const unsigned char> bytes) noexcept {
    // last() requires at least that many bytes, so shorter input has to be answered first.
    if (bytes.size() < SignatureBlock::kTrailerSize) return false;
    return signatureBlockLength(bytes.last(SignatureBlock::kTrailerSize), bytes.size()).has_value();
}

}  // namespace hushwarden
