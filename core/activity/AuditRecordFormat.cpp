#include "core/activity/AuditRecordFormat.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/activity/AuditFailure.h"
#include "core/model/CanonicalJson.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/ConstantTime.h"
#include "platform/crypto/CryptoError.h"
#include "platform/crypto/Hkdf.h"
#include "platform/crypto/SecureRandom.h"

namespace hushwarden {

using audit_detail::failFull;
using audit_detail::failIntegrity;
using audit_detail::requireIntegrity;

namespace {

std::span<const unsigned char> bytesOf(std::string_view text) noexcept {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string_view textOf(std::span<const unsigned char> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void appendBigEndian32(std::vector<unsigned char>& out, std::size_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

std::size_t readBigEndian(std::span<const unsigned char> bytes) noexcept {
    std::size_t value = 0;
    for (const unsigned char b : bytes) value = (value << 8) | b;
    return value;
}

// Runs a decoder over outside bytes: every way it can refuse them is the format's
// integrity failure, never a foreign error that might quote what it read.
template <class F>
auto decodingOrIntegrityFailure(F&& decode) -> decltype(decode()) {
    try {
        return decode();
    } catch (const JsonDecodeError&) {
        failIntegrity();
    } catch (const JsonEncodeError&) {
        failIntegrity();
    }
}

}  // namespace

// ---------------------------------------------------------------------------------
// JSON

namespace {

// Whether a header member is one of the record's chain links (AuditRecordLinks): the
// pinned reader of the links alone unpacks only those.
enum class ChainLink : bool { no, yes };

// The header's members in the order of their canonical writing (by name), each with its
// kind. The writer, the JSON reader and the pinned reader all walk this one list, so the
// three agree on names and order by construction; the tests' reference writing spells
// them apart and compares.
template <class Header, class Visitor>
void visitHeaderMembers(Header& header, Visitor& visit) {
    visit.uuid("chainID", header.chainID, ChainLink::yes);
    visit.base64("ephemeralPublicKey", header.ephemeralPublicKey, ChainLink::no);
    visit.uuid("eventID", header.eventID, ChainLink::no);
    visit.base64("previousRecordDigest", header.previousRecordDigest, ChainLink::yes);
    visit.number("sequence", header.sequence, ChainLink::yes);
    visit.number("version", header.version, ChainLink::no);
}

// Writes the canonical JSON of the record structures piece by piece.
class DirectWriting {
public:
    explicit DirectWriting(std::size_t expected) { out_.reserve(expected); }

    DirectWriting& raw(std::string_view text) {
        out_.insert(out_.end(), text.begin(), text.end());
        return *this;
    }
    DirectWriting& raw(std::span<const unsigned char> bytes) {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    DirectWriting& base64(std::span<const unsigned char> bytes) { return raw(Base64::encode(bytes)); }
    DirectWriting& uuid(const Uuid& id) { return raw(id.uuidString()); }
    template <class Integer>
    DirectWriting& number(Integer value) {
        return raw(std::to_string(value));
    }
    std::vector<unsigned char> take() { return std::move(out_); }

private:
    std::vector<unsigned char> out_;
};

constexpr std::size_t base64Length(std::size_t bytes) noexcept { return (bytes + 2) / 3 * 4; }

// The header's members, each after its name, between braces.
class HeaderWriter {
public:
    explicit HeaderWriter(DirectWriting& out) noexcept : out_(out) {}

    void uuid(std::string_view name, const Uuid& id, ChainLink) {
        member(name).raw("\"").uuid(id).raw("\"");
    }
    void base64(std::string_view name, const std::vector<unsigned char>& bytes, ChainLink) {
        member(name).raw("\"").base64(bytes).raw("\"");
    }
    template <class Integer>
    void number(std::string_view name, Integer value, ChainLink) {
        member(name).number(value);
    }

private:
    DirectWriting& member(std::string_view name) {
        return out_.raw(std::exchange(separator_, ",")).raw("\"").raw(name).raw("\":");
    }

    DirectWriting& out_;
    std::string_view separator_ = "{";
};

void writeHeader(DirectWriting& out, const AuditRecordHeader& header) {
    HeaderWriter writer(out);
    visitHeaderMembers(header, writer);
    out.raw("}");
}

// Room for the longest header writing and what stands before it in a signed content:
// two UUIDs (36 each), a 65-byte key (88 in Base64), a 32-byte digest (44), two numbers of
// at most 20 digits, the quotes and the member names come to 344 bytes, and
// {"header": to 10 more.
constexpr std::size_t kHeaderBytes = 360;

class HeaderFromJson {
public:
    explicit HeaderFromJson(const nlohmann::json& json) noexcept : json_(json) {}

    void uuid(std::string_view name, Uuid& id, ChainLink) { id = JsonRead::uuid(JsonRead::member(json_, name)); }
    void base64(std::string_view name, std::vector<unsigned char>& bytes, ChainLink) {
        bytes = JsonRead::base64(JsonRead::member(json_, name));
    }
    void number(std::string_view name, std::uint64_t& value, ChainLink) {
        value = JsonRead::unsignedInteger(JsonRead::member(json_, name));
    }
    void number(std::string_view name, std::int64_t& value, ChainLink) {
        value = JsonRead::signedInteger(JsonRead::member(json_, name));
    }

private:
    const nlohmann::json& json_;
};

}  // namespace

std::vector<unsigned char> AuditRecordFormat::canonicalBytes(const AuditRecordHeader& header) {
    DirectWriting out(kHeaderBytes);
    writeHeader(out, header);
    return out.take();
}

std::vector<unsigned char> AuditRecordFormat::canonicalBytes(const AuditSignedContent& content) {
    DirectWriting out(kHeaderBytes + base64Length(content.sealedPayload.size()) + 32);
    out.raw(R"({"header":)");
    writeHeader(out, content.header);
    out.raw(R"(,"sealedPayload":")").base64(content.sealedPayload).raw(R"("})");
    return out.take();
}

std::vector<unsigned char> AuditRecordFormat::canonicalBytes(const AuditDiskRecord& record) {
    DirectWriting out(base64Length(record.signature.size()) + base64Length(record.signedContent.size()) + 40);
    out.raw(R"({"signature":")")
        .base64(record.signature)
        .raw(R"(","signedContent":")")
        .base64(record.signedContent)
        .raw(R"("})");
    return out.take();
}

AuditRecordHeader AuditRecordFormat::headerFromJson(const nlohmann::json& json) {
    AuditRecordHeader header;
    HeaderFromJson reader(json);
    visitHeaderMembers(header, reader);
    return header;
}

AuditSignedContent AuditRecordFormat::signedContentFromJson(const nlohmann::json& json) {
    AuditSignedContent content;
    content.header = headerFromJson(JsonRead::member(json, "header"));
    content.sealedPayload = JsonRead::base64(JsonRead::member(json, "sealedPayload"));
    return content;
}

AuditDiskRecord AuditRecordFormat::diskRecordFromJson(const nlohmann::json& json) {
    AuditDiskRecord record;
    record.signature = JsonRead::base64(JsonRead::member(json, "signature"));
    record.signedContent = JsonRead::base64(JsonRead::member(json, "signedContent"));
    return record;
}

AuditDiskRecord AuditRecordFormat::decodeDiskRecord(std::span<const unsigned char> record) {
    return decodingOrIntegrityFailure([&] {
        AuditDiskRecord decoded = diskRecordFromJson(CanonicalJson::parse(textOf(record)));
        // One record, one writing: a space, another member order, an unknown member or
        // another Base64 form would let the same signed content sit under other bytes,
        // and so under another digest than the next record and the head point to.
        const std::vector<unsigned char> canonical = canonicalBytes(decoded);
        requireIntegrity(std::equal(canonical.begin(), canonical.end(), record.begin(), record.end()));
        return decoded;
    });
}

namespace {

// Reads the canonical writing of a pinned record from its fixed places: every step
// either matches exactly or refuses the record.
class PinnedReader {
public:
    explicit PinnedReader(std::string_view text) noexcept : text_(text) {}

    void expect(std::string_view literal) {
        requireIntegrity(text_.substr(at_, literal.size()) == literal);
        at_ += literal.size();
    }
    std::string_view take(std::size_t count) {
        requireIntegrity(text_.size() - at_ >= count);
        const std::string_view taken = text_.substr(at_, count);
        at_ += count;
        return taken;
    }
    // The rest of a JSON string whose writing holds no escapes (UUIDs, Base64).
    std::string_view takePlainString() {
        const std::size_t end = text_.find('"', at_);
        requireIntegrity(end != std::string_view::npos);
        return take(end - at_);
    }
    [[nodiscard]] std::string_view remaining() const noexcept { return text_.substr(at_); }
    std::uint64_t takeUnsigned() {
        std::uint64_t value = 0;
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            const auto digit = static_cast<std::uint64_t>(text_[at_] - '0');
            requireIntegrity(value <= (std::numeric_limits<std::uint64_t>::max() - digit) / 10);
            value = value * 10 + digit;
            ++at_;
        }
        requireIntegrity(at_ > start);
        return value;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// Enough Base64 of the signed content for the whole front of it up to the end of its
// header.
constexpr std::size_t kHeaderBase64Chars = base64Length(kHeaderBytes);
constexpr std::size_t kSignatureBase64Chars = 88;

// The Base64 of the signed content in the canonical writing of a disk record:
// {"signature":"<88 characters>","signedContent":"<Base64>"}.
std::string_view pinnedContentBase64(std::span<const unsigned char> record) {
    PinnedReader disk(textOf(record));
    disk.expect(R"({"signature":")");
    (void)disk.take(kSignatureBase64Chars);
    disk.expect(R"(","signedContent":")");
    constexpr std::string_view close = R"("})";
    const std::string_view rest = disk.remaining();
    requireIntegrity(rest.size() >= close.size() && rest.substr(rest.size() - close.size()) == close);
    return rest.substr(0, rest.size() - close.size());
}

std::vector<unsigned char> decodedBase64(std::string_view text) {
    std::optional<std::vector<unsigned char>> bytes = Base64::decode(text);
    requireIntegrity(bytes.has_value());
    return std::move(*bytes);
}

// The header's members read from their fixed places, each checked. Only the chain links
// are unpacked unless `whole`; the other members are passed over by their shape.
class PinnedHeaderReader {
public:
    PinnedHeaderReader(PinnedReader& text, bool whole) noexcept : text_(text), whole_(whole) {}

    void uuid(std::string_view name, Uuid& id, ChainLink link) {
        member(name);
        text_.expect("\"");
        if (wanted(link)) {
            const std::optional<Uuid> parsed = Uuid::parse(text_.take(36));
            requireIntegrity(parsed.has_value());
            id = *parsed;
        } else {
            (void)text_.take(36);
        }
        text_.expect("\"");
    }
    void base64(std::string_view name, std::vector<unsigned char>& bytes, ChainLink link) {
        member(name);
        text_.expect("\"");
        const std::string_view text = text_.takePlainString();
        if (wanted(link)) bytes = decodedBase64(text);
        text_.expect("\"");
    }
    void number(std::string_view name, std::uint64_t& value, ChainLink link) {
        member(name);
        const std::uint64_t read = text_.takeUnsigned();
        if (wanted(link)) value = read;
    }
    void number(std::string_view name, std::int64_t& value, ChainLink link) {
        member(name);
        const std::uint64_t read = text_.takeUnsigned();
        if (!wanted(link)) return;
        requireIntegrity(read <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
        value = static_cast<std::int64_t>(read);
    }

private:
    [[nodiscard]] bool wanted(ChainLink link) const noexcept { return whole_ || link == ChainLink::yes; }
    void member(std::string_view name) {
        text_.expect(std::exchange(separator_, ","));
        text_.expect("\"");
        text_.expect(name);
        text_.expect("\":");
    }

    PinnedReader& text_;
    const bool whole_;
    std::string_view separator_ = "{";
};

// The header at the front of a signed content's canonical writing, up to the end of its
// last member's value; the cursor is left on the brace that closes it. Only the links
// (chain, sequence, previous digest) unless `whole`.
AuditRecordHeader pinnedHeader(PinnedReader& text, bool whole) {
    AuditRecordHeader header;
    text.expect(R"({"header":)");
    PinnedHeaderReader reader(text, whole);
    visitHeaderMembers(header, reader);
    return header;
}

}  // namespace

AuditRecordLinks AuditRecordFormat::pinnedLinks(std::span<const unsigned char> record) {
    const std::string_view content = pinnedContentBase64(record);
    // Base64 decodes in groups of four characters, so a whole group prefix unpacks alone.
    const std::size_t prefix = std::min(content.size(), kHeaderBase64Chars);
    requireIntegrity(prefix % 4 == 0);
    const std::vector<unsigned char> front = decodedBase64(content.substr(0, prefix));
    PinnedReader text(textOf(front));
    AuditRecordHeader header = pinnedHeader(text, false);
    return AuditRecordLinks{header.chainID, header.sequence, std::move(header.previousRecordDigest)};
}

AuditSignedContent AuditRecordFormat::pinnedContent(std::span<const unsigned char> record) {
    const std::vector<unsigned char> content = decodedBase64(pinnedContentBase64(record));
    PinnedReader text(textOf(content));
    AuditSignedContent signedContent;
    signedContent.header = pinnedHeader(text, true);
    text.expect(R"(},"sealedPayload":")");
    signedContent.sealedPayload = decodedBase64(text.takePlainString());
    text.expect(R"("})");
    requireIntegrity(text.remaining().empty());
    return signedContent;
}

AuditSignedContent AuditRecordFormat::decodeSignedContent(std::span<const unsigned char> signedContent) {
    return decodingOrIntegrityFailure(
        [&] { return signedContentFromJson(CanonicalJson::parse(textOf(signedContent))); });
}

// ---------------------------------------------------------------------------------
// Keys and plaintext

SecretBytes AuditRecordFormat::recordKey(const SecretBytes& sharedSecret, const AuditRecordHeader& header) {
    const std::string_view label =
        header.version == AuditRecordHeader::legacyVersion ? legacyRecordLabel : currentRecordLabel;
    const std::string info =
        header.chainID.uuidString() + ":" + std::to_string(header.sequence) + ":" + header.eventID.uuidString();
    return hkdfSha256(bytesOf(label), sharedSecret, bytesOf(info), AesGcm::kKeySize);
}

SecretBytes AuditRecordFormat::paddedEventPlaintext(const AuditEvent& event) {
    return paddedPlaintext(AuditEventJson::canonicalJson(event).expose());
}

SecretBytes AuditRecordFormat::paddedPlaintext(std::span<const unsigned char> json) {
    const std::size_t length = json.size();
    requireIntegrity(length <= maximumEventJsonBytes);
    const auto size = std::find_if(paddedSizes.begin(), paddedSizes.end(),
                                   [&](std::size_t candidate) { return frameLengthBytes + length <= candidate; });

    SecretBytes padded(*size);
    const std::span<unsigned char> out = padded.mutableBytes();
    for (std::size_t i = 0; i < frameLengthBytes; ++i) {
        out[i] = static_cast<unsigned char>(length >> (8 * (frameLengthBytes - 1 - i)));
    }
    std::copy(json.begin(), json.end(), out.begin() + frameLengthBytes);
    // The fill is drawn, not zero: it is encrypted anyway, but random fill keeps the padded
    // plaintext free of structure an implementation flaw could expose.
    const SecretBytes fill = secureRandomSecret(*size - frameLengthBytes - length);
    std::copy(fill.expose().begin(), fill.expose().end(), out.begin() + frameLengthBytes + length);
    return padded;
}

bool AuditRecordFormat::isPaddedSize(std::size_t size, std::int64_t version) noexcept {
    if (version == AuditRecordHeader::legacyVersion) return size == legacyPaddedSize;
    if (version == AuditRecordHeader::currentVersion) {
        return std::find(paddedSizes.begin(), paddedSizes.end(), size) != paddedSizes.end();
    }
    return false;
}

AuditEvent AuditRecordFormat::decodePaddedEvent(const SecretBytes& plaintext, std::int64_t version) {
    requireIntegrity(isPaddedSize(plaintext.size(), version));
    const std::size_t prefix = version == AuditRecordHeader::legacyVersion ? 2 : frameLengthBytes;
    const std::span<const unsigned char> bytes = plaintext.expose();
    const std::size_t length = readBigEndian(bytes.first(prefix));
    requireIntegrity(length != 0 && length <= bytes.size() - prefix);
    const std::span<const unsigned char> json = bytes.subspan(prefix, length);

    return decodingOrIntegrityFailure([&] {
        AuditEvent event = AuditEventJson::eventFromJson(CanonicalJson::parseSecret(json));
        // The entry must be its own canonical writing: no unknown member, null, other
        // member order, lower-case UUID or other number form survives decryption unnoticed.
        const SecretBytes canonical = AuditEventJson::canonicalJson(event);
        requireIntegrity(constantTimeEqual(canonical.expose(), json));
        return event;
    });
}

// ---------------------------------------------------------------------------------
// Sealing

namespace {

void requireSealable(const AuditEvent& event, std::uint64_t sequence,
                     std::span<const unsigned char> previousRecordDigest) {
    requireIntegrity(sequence >= 1);
    requireIntegrity(sequence == 1 ? previousRecordDigest.empty() : previousRecordDigest.size() == kSha256DigestSize);
    requireIntegrity(AuditEvent::isConsistent(event.kind(), event.itemCount(), event.operationID(), event.detail()));
}

}  // namespace

SealedAuditRecord AuditRecordFormat::sealRecord(const AuditEvent& event, const Uuid& chainID, std::uint64_t sequence,
                                                std::span<const unsigned char> previousRecordDigest,
                                                const P256PublicKey& encryptionPublicKey, const AuditSign& sign) {
    requireSealable(event, sequence, previousRecordDigest);
    return sealRecord(event, chainID, sequence, previousRecordDigest,
                      recordKeying(event, chainID, sequence, encryptionPublicKey), sign);
}

AuditRecordKeying AuditRecordFormat::recordKeying(const AuditEvent& event, const Uuid& chainID, std::uint64_t sequence,
                                                  const P256PublicKey& encryptionPublicKey) {
    // A fresh one-time key per record: records share no key, and only the holder of the
    // encryption private key can recompute any of them.
    const P256PrivateKey ephemeral = P256PrivateKey::generate();
    // The record key depends only on these header fields, never on the previous digest.
    AuditRecordHeader header;
    header.version = AuditRecordHeader::currentVersion;
    header.chainID = chainID;
    header.sequence = sequence;
    header.eventID = event.id();
    AuditRecordKeying keying;
    keying.ephemeralPublicKey = ephemeral.publicKeyX963();
    keying.key = recordKey(ephemeral.sharedSecret(encryptionPublicKey), header);
    return keying;
}

SealedAuditRecord AuditRecordFormat::sealRecord(const AuditEvent& event, const Uuid& chainID, std::uint64_t sequence,
                                                std::span<const unsigned char> previousRecordDigest,
                                                const AuditRecordKeying& keying, const AuditSign& sign) {
    requireSealable(event, sequence, previousRecordDigest);
    AuditSignedContent content;
    AuditRecordHeader& header = content.header;
    header.version = AuditRecordHeader::currentVersion;
    header.chainID = chainID;
    header.sequence = sequence;
    header.previousRecordDigest.assign(previousRecordDigest.begin(), previousRecordDigest.end());
    header.eventID = event.id();
    header.ephemeralPublicKey.assign(keying.ephemeralPublicKey.begin(), keying.ephemeralPublicKey.end());

    const SecretBytes padded = paddedEventPlaintext(event);
    const std::vector<unsigned char> associatedData = canonicalBytes(header);
    try {
        content.sealedPayload = AesGcm::seal(keying.key, padded.expose(), associatedData);
    } catch (const CryptoError&) {
        failIntegrity();
    }

    AuditDiskRecord record;
    record.signedContent = canonicalBytes(content);
    const P256Signature signature = sign(record.signedContent);
    record.signature.assign(signature.begin(), signature.end());

    SealedAuditRecord sealed;
    sealed.encoded = canonicalBytes(record);
    if (sealed.encoded.size() > maximumRecordBytes) failFull();
    sealed.digest = Sha256::hash(sealed.encoded);
    return sealed;
}

// ---------------------------------------------------------------------------------
// Framing

std::vector<unsigned char> AuditRecordFormat::framedLog(const std::vector<std::vector<unsigned char>>& records) {
    std::size_t total = 0;
    for (const auto& record : records) {
        requireIntegrity(!record.empty() && record.size() <= maximumRecordBytes);
        total += frameLengthBytes + record.size();
    }
    if (total > maximumSlotFileBytes) failFull();

    std::vector<unsigned char> out;
    out.reserve(total);
    for (const auto& record : records) {
        appendBigEndian32(out, record.size());
        out.insert(out.end(), record.begin(), record.end());
    }
    return out;
}

std::vector<std::vector<unsigned char>> AuditRecordFormat::logFrames(std::span<const unsigned char> slotFile) {
    if (slotFile.size() > maximumSlotFileBytes) failFull();
    std::vector<std::vector<unsigned char>> records;
    std::size_t offset = 0;
    while (offset < slotFile.size()) {
        requireIntegrity(slotFile.size() - offset >= frameLengthBytes);
        const std::size_t length = readBigEndian(slotFile.subspan(offset, frameLengthBytes));
        offset += frameLengthBytes;
        // The length is judged before anything is allocated for it.
        requireIntegrity(length != 0 && length <= maximumRecordBytes && length <= slotFile.size() - offset);
        if (records.size() == maximumRecordCount) failFull();
        const auto frame = slotFile.subspan(offset, length);
        records.emplace_back(frame.begin(), frame.end());
        offset += length;
    }
    return records;
}

}  // namespace hushwarden
