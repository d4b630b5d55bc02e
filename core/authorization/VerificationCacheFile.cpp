/*
 * Stores the in-memory verification cache as canonical JSON and reads it back. Saving turns the
 * cache's records into JSON objects with encode and hands the text to an atomic file replacement;
 * loading runs the same path backwards through a capped read, the parser and decode. Decoding is
 * strict, and the decoded records reach the cache in a single restore after the whole list has
 * passed, so a load yields either the full list or nothing. encode and decode have to agree on
 * member names, array shapes and lowercase hex.
 */
#include "core/authorization/VerificationCacheFile.h"

#include <nlohmann/json.hpp>

#include "core/model/CanonicalJson.h"
#include "platform/files/SafeFiles.h"
#include "platform/codesign/TeamIdentity.h"

namespace hushwarden {

namespace {

// Written by save and compared by load, where a file with another number counts as an empty cache.
// A change that gives the stored members a new meaning needs a new number here, or old files would
// be read under the new rules.
constexpr std::uint64_t kFormatVersion = 1;

// Writes two digits for each byte, high half first, so 0xA7 becomes a7. The digits have to stay
// lowercase because fromHex refuses uppercase ones.
std::string hex(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

// Accepts exactly N bytes of hex. A value that is not a string, another length, or a character
// outside 0-9 and a-f gives nullopt.
template <std::size_t N>
std::optional<std::array<unsigned char, N>> fromHex(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() != 2 * N) return std::nullopt;
    std::array<unsigned char, N> out{};
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const int nibble = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (nibble < 0) return std::nullopt;
        // An even index supplies the high half of a byte and the odd one after it the low half:
        // for a7, index 0 stores 0xA0 and index 1 adds 0x07. The OR relies on out starting as
        // zeros.
        out[i / 2] = static_cast<unsigned char>(out[i / 2] | (i % 2 == 0 ? nibble << 4 : nibble));
    }
    return out;
}

nlohmann::json encode(const VerificationCache::Record& record) {
    const FileIdentity& v = record.version;
    // The two times become arrays of seconds and nanoseconds, since a braced list that starts with
    // a number is an array in this library. decode checks for that shape.
    nlohmann::json item{{"device", v.device},
                        {"inode", v.inode},
                        {"size", v.size},
                        {"modified", {v.modifiedSeconds, v.modifiedNanoseconds}},
                        {"changed", {v.changedSeconds, v.changedNanoseconds}}};
    // What is not known is left out, not written as null: decode takes a missing member as absent
    // but refuses a null one.
    if (record.digest) item["digest"] = hex(*record.digest);
    if (record.signature) {
        item["signature"] = {{"identifier", record.signature->identifier},
                             {"teamIdentifier", record.signature->teamIdentifier},
                             {"cdhash", hex(record.signature->cdhash)},
                             {"anchorKey", hex(record.signature->anchorKey)}};
    }
    return item;
}

// The library keeps signed and unsigned integers apart, and both kinds are taken here because a
// time before 1970 is negative. A fraction or a string gives nullopt.
std::optional<std::int64_t> signedNumber(const nlohmann::json& value) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<VerificationCache::Record> decode(const nlohmann::json& item) {
    if (!item.is_object()) return std::nullopt;
    const auto field = [&item](const char* key) -> const nlohmann::json* {
        const auto found = item.find(key);
        return found == item.end() ? nullptr : &*found;
    };
    const nlohmann::json* device = field("device");
    const nlohmann::json* inode = field("inode");
    const nlohmann::json* size = field("size");
    const nlohmann::json* modified = field("modified");
    const nlohmann::json* changed = field("changed");
    // The lengths are checked before elements 0 and 1 are read, because indexing a const JSON
    // array past its end is undefined.
    if (device == nullptr || inode == nullptr || size == nullptr || modified == nullptr || changed == nullptr ||
        !device->is_number_unsigned() || !inode->is_number_unsigned() || !modified->is_array() ||
        modified->size() != 2 || !changed->is_array() || changed->size() != 2) {
        return std::nullopt;
    }
    const auto sizeValue = signedNumber(*size);
    const auto modifiedSeconds = signedNumber((*modified)[0]);
    const auto modifiedNanoseconds = signedNumber((*modified)[1]);
    const auto changedSeconds = signedNumber((*changed)[0]);
    const auto changedNanoseconds = signedNumber((*changed)[1]);
    if (!sizeValue || !modifiedSeconds || !modifiedNanoseconds || !changedSeconds || !changedNanoseconds) {
        return std::nullopt;
    }
    // Only the fields that key the cache are kept; the rest stay zero.
    VerificationCache::Record record{FileIdentity{.device = device->get<std::uint64_t>(),
                                                  .inode = inode->get<std::uint64_t>(),
                                                  .size = *sizeValue,
                                                  .modifiedSeconds = *modifiedSeconds,
                                                  .modifiedNanoseconds = *modifiedNanoseconds,
                                                  .changedSeconds = *changedSeconds,
                                                  .changedNanoseconds = *changedNanoseconds},
                                     std::nullopt, std::nullopt};
    // A digest that is present but ill-formed rejects the whole record; it is not treated as a
    // missing one.
    if (const nlohmann::json* digest = field("digest")) {
        record.digest = fromHex<kSha256DigestSize>(*digest);
        if (!record.digest) return std::nullopt;
    }
    if (const nlohmann::json* signature = field("signature")) {
        if (!signature->is_object()) return std::nullopt;
        const auto identifier = signature->find("identifier");
        const auto team = signature->find("teamIdentifier");
        const auto cdhash = signature->find("cdhash");
        const auto anchorKey = signature->find("anchorKey");
        // get_ref throws on a value of another type, and load catches only FixedMessageError, so
        // the two texts need their type check before they are read. The two hex members are only
        // looked up here, as fromHex checks their type itself.
        if (identifier == signature->end() || !identifier->is_string() || team == signature->end() ||
            !team->is_string() || cdhash == signature->end() || anchorKey == signature->end()) {
            return std::nullopt;
        }
        const auto hash = fromHex<kSha256DigestSize>(*cdhash);
        const auto key = fromHex<kP256PublicKeySize>(*anchorKey);
        const std::string& identifierText = identifier->get_ref<const std::string&>();
        const std::string& teamText = team->get_ref<const std::string&>();
        if (!hash || !key || !isValidSigningIdentifier(identifierText) || !isValidTeamIdentifier(teamText)) {
            return std::nullopt;
        }
        record.signature = VerifiedSignature{identifierText, teamText, *hash, *key};
    }
    return record;
}

}  // namespace

std::shared_ptr<VerificationCache> VerificationCacheFile::load(const UniqueFd& folder, std::string_view name) {
    // Created before anything can fail, so each early return and the catch below hand out a usable
    // empty cache and never a null pointer.
    auto cache = std::make_shared<VerificationCache>(maximumRecords);
    try {
        const std::optional<UniqueFd> file = SafeFiles::openRegularFileIfExists(folder, name);
        if (!file) return cache;
        const SecretBytes bytes = SafeFiles::readCapped(*file, maximumFileSize);
        const nlohmann::json json = CanonicalJson::parse(bytes.exposeText());
        // On a value that is not an object, find returns end, so both lookups may come before the
        // is_object test. The order of the conditions then keeps an end iterator from being
        // dereferenced.
        const auto version = json.find("version");
        const auto list = json.find("records");
        if (!json.is_object() || version == json.end() || *version != kFormatVersion || list == json.end() ||
            !list->is_array() || list->size() > maximumRecords) {
            return cache;
        }
        std::vector<VerificationCache::Record> records;
        for (const nlohmann::json& item : *list) {
            std::optional<VerificationCache::Record> record = decode(item);
            if (!record) return cache;  // one bad record spoils the file: start afresh
            records.push_back(std::move(*record));
        }
        cache->restore(records);
    } catch (const FixedMessageError&) {
        // Unsafe, unreadable or malformed: an empty cache, and the next save replaces it.
    }
    return cache;
}

void VerificationCacheFile::save(const VerificationCache& cache, const UniqueFd& folder, std::string_view name) noexcept {
    // An exception that left this noexcept function would end the program, so the handler below
    // takes everything, a failed allocation included.
    try {
        std::vector<VerificationCache::Record> records = cache.records();
        // The least recently used records come first, so the excess is cut from the front: of 69
        // records the first 5 go and 64 stay. The size check keeps the subtraction from reaching
        // before the start of a shorter list.
        if (records.size() > maximumRecords) records.erase(records.begin(), records.end() - maximumRecords);
        nlohmann::json list = nlohmann::json::array();
        for (const VerificationCache::Record& record : records) list.push_back(encode(record));
        const std::string text = CanonicalJson::encode(nlohmann::json{{"records", std::move(list)}, {"version", kFormatVersion}});
        SafeFiles::writeFileAtomically(folder, name, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()),
                                       0600, SafeFiles::ReplaceMode::replace);
    } catch (...) {
        // Only time is lost: the next run verifies afresh.
    }
}

}  // namespace hushwarden
