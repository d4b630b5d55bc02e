// Feeds arbitrary bytes to the canonical JSON reader and to strict Base64, and checks
// the properties the signed catalog relies on: whatever the reader accepts, the writer
// can write; what the writer writes reads back to the same value and writes again to
// the same bytes; a text is canonical exactly when it is its own encoding; and the
// reader accepts nothing that a mainstream reader would read differently.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/model/CanonicalJson.h"

namespace {

using namespace hushwarden;

void require(bool condition) {
    if (!condition) std::abort();
}

void checkJson(std::string_view text, std::span<const unsigned char> bytes) {
    nlohmann::json value;
    try {
        value = CanonicalJson::parse(text);
    } catch (const JsonDecodeError&) {
        // The secret reader must refuse the same texts.
        bool refused = false;
        try {
            (void)CanonicalJson::parseSecret(bytes);
        } catch (const JsonDecodeError&) {
            refused = true;
        }
        require(refused);
        return;
    }

    // Differential: an accepted text means the same thing to nlohmann's reader. Ours is
    // stricter (repeated names, depth, out-of-range numbers), never looser.
    const nlohmann::json reference = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    require(!reference.is_discarded());
    require(reference == value);

    for (const bool escapeSlash : {false, true}) {
        const CanonicalJson::Options options{.escapeSlash = escapeSlash};
        const std::string encoded = CanonicalJson::encode(value, options);
        const nlohmann::json reread = CanonicalJson::parse(encoded);
        require(reread == value);
        require(CanonicalJson::encode(reread, options) == encoded);
        require(CanonicalJson::isCanonical(text, options) == (encoded == text));
        require(CanonicalJson::isCanonical(encoded, options));

        const SecretJson secret = CanonicalJson::parseSecret(bytes);
        const WipingString secretEncoded = CanonicalJson::encode(secret, options);
        require(std::string_view(secretEncoded.data(), secretEncoded.size()) == encoded);
    }
}

void checkBase64(std::string_view text, std::span<const unsigned char> bytes) {
    // Strict decoding: one text per byte string, so a decoded text is its own encoding.
    const auto decoded = Base64::decode(text);
    const auto decodedSecret = Base64::decodeSecret(text);
    require(decoded.has_value() == decodedSecret.has_value());
    if (decoded) {
        require(Base64::encode(*decoded) == text);
        require(decodedSecret->size() == decoded->size());
        require(std::equal(decoded->begin(), decoded->end(), decodedSecret->expose().begin()));
    }
    const std::string encoded = Base64::encode(bytes);
    const auto roundTrip = Base64::decode(encoded);
    require(roundTrip && std::equal(roundTrip->begin(), roundTrip->end(), bytes.begin(), bytes.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkJson(text, bytes);
    checkBase64(text, bytes);
    return 0;
}
