#pragma once

// Shared by the activity tests: keys, entries, and a hand-driven record writer for the
// records the production writer never makes (the older format, wrong headers, re-signed
// tampering).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/activity/AuditChain.h"
#include "core/activity/AuditEvent.h"
#include "core/activity/AuditKeys.h"
#include "core/activity/AuditRecordFormat.h"
#include "core/activity/testing/AuditRecordReference.h"
#include "core/model/HushwardenError.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/P256.h"
#include "tests/testkit/Bytes.h"
#include "tests/testkit/Errors.h"

namespace hushwarden::audit_test {

using Bytes = std::vector<unsigned char>;
using Code = HushwardenError::Code;

using testing::byLabel;
using testing::bytesOf;
using testing::textOf;

// An owned copy of a text's bytes, for records and items that are built or changed in place
// (bytesOf only views the text).
inline Bytes bytesCopyOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The HushwardenError case `action` throws; nothing when it returns. Any other exception
// escapes and fails the test.
template <class Action>
std::optional<Code> errorCode(Action&& action) {
    return testing::thrownCode<HushwardenError>(std::forward<Action>(action));
}

template <class Action>
void expectIntegrityFailure(Action&& action) {
    EXPECT_EQ(errorCode(action), Code::auditLogIntegrityFailure);
}

// The activity key pair as plain P-256 keys.
struct TestKeys {
    P256PrivateKey encryption = P256PrivateKey::generate();
    P256PrivateKey signing = P256PrivateKey::generate();

    [[nodiscard]] P256PublicKey encryptionPublic() const { return encryption.publicKey(); }
    [[nodiscard]] P256PublicKey signingPublic() const { return signing.publicKey(); }
    [[nodiscard]] AuditSign sign() const { return auditSignWith(signing); }
    [[nodiscard]] AuditKeyAgreement agreement() const { return auditKeyAgreementWith(encryption); }
};

inline AuditTimestamp at(double milliseconds) { return AuditTimestamp::fromMillisecondsSince1970(milliseconds); }

inline AuditEvent event(AuditEventKind kind, std::optional<Uuid> operationID = std::nullopt,
                        std::optional<AuditEventDetail> detail = std::nullopt,
                        std::optional<std::int64_t> itemCount = std::nullopt) {
    return AuditEvent(Uuid::random(), at(1700000000000.0), kind, itemCount, operationID, std::move(detail));
}

inline AuditEvent trailStarted() { return event(AuditEventKind::auditTrailStarted); }

inline AuditEventDetail namesDetail(std::vector<std::string> names,
                                    AuditAccessScope scope = AuditAccessScope::global()) {
    return AuditEventDetail::releasedVariables(std::move(names), std::move(scope));
}

inline AuditEvent release(std::vector<std::string> names) {
    const auto count = static_cast<std::int64_t>(names.size());
    return event(AuditEventKind::environmentReleasePrepared, std::nullopt, namesDetail(std::move(names)), count);
}

// Writes a record by hand from its parts: any header, any plaintext (already padded or
// not), signed by any key. Mirrors the production writer step by step, which is the point:
// the reader must refuse exactly what differs.
struct HandSealedRecord {
    AuditRecordHeader header;
    Bytes plaintext;

    [[nodiscard]] Bytes seal(const P256PublicKey& encryptionPublicKey, const AuditSign& sign) {
        const P256PrivateKey ephemeral = P256PrivateKey::generate();
        if (header.ephemeralPublicKey.empty()) {
            const auto publicKey = ephemeral.publicKey().x963();
            header.ephemeralPublicKey.assign(publicKey.begin(), publicKey.end());
        }
        const SecretBytes key =
            AuditRecordFormat::recordKey(ephemeral.sharedSecret(encryptionPublicKey), header);
        AuditSignedContent content;
        content.header = header;
        content.sealedPayload = AesGcm::seal(
            key, plaintext, AuditRecordReference::canonicalJson(AuditRecordReference::toJson(header)));
        return signContent(content, sign);
    }

    static Bytes signContent(const AuditSignedContent& content, const AuditSign& sign) {
        AuditDiskRecord record;
        record.signedContent = AuditRecordReference::canonicalJson(AuditRecordReference::toJson(content));
        const P256Signature signature = sign(record.signedContent);
        record.signature.assign(signature.begin(), signature.end());
        return AuditRecordReference::canonicalJson(AuditRecordReference::toJson(record));
    }
};

// The older record layout: a 2-byte length, the JSON, zero fill to exactly 512 bytes.
inline Bytes legacyPlaintext(const AuditEvent& entry, std::size_t size = AuditRecordFormat::legacyPaddedSize) {
    const SecretBytes json = AuditEventJson::canonicalJson(entry);
    Bytes out(size, 0);
    out[0] = static_cast<unsigned char>(json.size() >> 8);
    out[1] = static_cast<unsigned char>(json.size());
    std::copy(json.expose().begin(), json.expose().end(), out.begin() + 2);
    return out;
}

inline Bytes currentPlaintext(const AuditEvent& entry) {
    const SecretBytes padded = AuditRecordFormat::paddedEventPlaintext(entry);
    return Bytes(padded.expose().begin(), padded.expose().end());
}

inline AuditRecordHeader headerFor(const AuditEvent& entry, const Uuid& chainID, std::uint64_t sequence,
                                   const Bytes& previousDigest, std::int64_t version) {
    AuditRecordHeader header;
    header.version = version;
    header.chainID = chainID;
    header.sequence = sequence;
    header.previousRecordDigest = previousDigest;
    header.eventID = entry.id();
    return header;
}

// A stored record with its signed content changed and signed again by `sign`: tampering
// that only the checks behind the signature can catch.
inline Bytes resigned(const Bytes& record, const std::function<void(AuditSignedContent&)>& change,
                      const AuditSign& sign) {
    const AuditDiskRecord disk = AuditRecordFormat::decodeDiskRecord(record);
    AuditSignedContent content = AuditRecordFormat::decodeSignedContent(disk.signedContent);
    change(content);
    return HandSealedRecord::signContent(content, sign);
}

}  // namespace hushwarden::audit_test
