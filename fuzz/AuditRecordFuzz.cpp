// Feeds arbitrary bytes to the readers of the encrypted activity log: slot-file frames,
// stored records and their signed content, the entry inside a decrypted plaintext and the
// signed head item. The first byte picks the reader; the rest is its input.
//
// Properties: every refusal is one of the log's own errors (never a foreign exception,
// never a crash); whatever a reader accepts is, byte for byte, what the matching writer
// writes for the decoded value. Mode 3 signs the input with a fixed key so that the checks
// behind the signature (chain position, payload size, opening) are reached too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "core/activity/AuditChain.h"
#include "core/activity/AuditChainHead.h"
#include "core/activity/AuditRecordFormat.h"
#include "core/activity/testing/AuditRecordReference.h"
#include "core/model/HushwardenError.h"
#include "platform/crypto/CryptoError.h"

namespace {

using namespace hushwarden;
using Bytes = std::vector<unsigned char>;

void require(bool condition) {
    if (!condition) std::abort();
}

struct FuzzKeys {
    P256PrivateKey encryption = P256PrivateKey::generate();
    P256PrivateKey signing = P256PrivateKey::generate();
};

const FuzzKeys& keys() {
    static const FuzzKeys instance;
    return instance;
}

// Runs a reader; only the log's own refusals and the platform's cryptographic errors
// (which opening passes up unchanged) may come out of it.
template <class F>
void expectOwnErrorsOnly(F&& read) {
    try {
        read();
    } catch (const HushwardenError& error) {
        require(error.code() == HushwardenError::Code::auditLogIntegrityFailure ||
                error.code() == HushwardenError::Code::auditLogFull);
    } catch (const CryptoError&) {
    }
}

// The readings of a record a head pins, which take its fields from fixed places: on any
// bytes they refuse with the log's own error or agree with each other and with decoding.
void pinnedReadings(const Bytes& frame) {
    std::optional<AuditRecordLinks> links;
    std::optional<AuditSignedContent> content;
    expectOwnErrorsOnly([&] { links = AuditRecordFormat::pinnedLinks(frame); });
    expectOwnErrorsOnly([&] { content = AuditRecordFormat::pinnedContent(frame); });
    if (content && links) {
        require(links->chainID == content->header.chainID && links->sequence == content->header.sequence &&
                links->previousRecordDigest == content->header.previousRecordDigest);
    }
    if (content) {
        expectOwnErrorsOnly([&] {
            const AuditDiskRecord record = AuditRecordFormat::decodeDiskRecord(frame);
            require(AuditRecordFormat::decodeSignedContent(record.signedContent) == *content);
        });
    }
}

void slotFile(std::span<const unsigned char> input) {
    expectOwnErrorsOnly([&] {
        const std::vector<Bytes> frames = AuditRecordFormat::logFrames(input);
        // Framing is lossless: the frames join back into the very same file.
        const Bytes joined = AuditRecordFormat::framedLog(frames);
        require(std::equal(joined.begin(), joined.end(), input.begin(), input.end()));
        for (const Bytes& frame : frames) {
            pinnedReadings(frame);
            const AuditDiskRecord record = AuditRecordFormat::decodeDiskRecord(frame);
            require(AuditRecordReference::canonicalJson(AuditRecordReference::toJson(record)) == frame);
            const AuditSignedContent content = AuditRecordFormat::decodeSignedContent(record.signedContent);
            const Bytes rewritten = AuditRecordReference::canonicalJson(AuditRecordReference::toJson(content));
            require(AuditRecordFormat::decodeSignedContent(rewritten) == content);
            // Sealing and the canonical check write without a tree: the same bytes.
            require(AuditRecordFormat::canonicalBytes(content) == rewritten);
            require(AuditRecordFormat::canonicalBytes(content.header) ==
                    AuditRecordReference::canonicalJson(AuditRecordReference::toJson(content.header)));
        }
    });
}

void paddedEntry(std::span<const unsigned char> json) {
    if (json.size() > 508) return;
    // Version 2 layout around the input, and the older layout (2-byte length).
    for (const std::int64_t version : {std::int64_t{2}, std::int64_t{1}}) {
        const std::size_t prefix = version == 2 ? 4 : 2;
        Bytes plaintext(512, 0);
        plaintext[prefix - 2] = static_cast<unsigned char>(json.size() >> 8);
        plaintext[prefix - 1] = static_cast<unsigned char>(json.size());
        std::copy(json.begin(), json.end(), plaintext.begin() + static_cast<std::ptrdiff_t>(prefix));
        expectOwnErrorsOnly([&] {
            const AuditEvent event = AuditRecordFormat::decodePaddedEvent(SecretBytes::copyOf(plaintext), version);
            // Accepted means canonical: the entry writes back to exactly the input.
            const SecretBytes written = AuditEventJson::canonicalJson(event);
            require(std::equal(json.begin(), json.end(), written.expose().begin(), written.expose().end()));
            require(AuditEvent::isConsistent(event.kind(), event.itemCount(), event.operationID(), event.detail()));
        });
    }
}

void headItem(std::span<const unsigned char> input) {
    expectOwnErrorsOnly([&] {
        const AuditAnchor anchor = AuditHeadFormat::decodeItemValue(input);
        require(AuditHeadFormat::itemValue(anchor) == Bytes(input.begin(), input.end()));
        (void)AuditHeadFormat::verifiedAnchorContent(anchor.signedContent, anchor.signature,
                                                     keys().signing.publicKey());
    });
    // The same bytes as a head content signed by the right key: every check after the
    // signature is reached.
    expectOwnErrorsOnly([&] {
        const P256Signature signature = keys().signing.sign(input);
        const AuditAnchorContent content =
            AuditHeadFormat::verifiedAnchorContent(input, signature, keys().signing.publicKey());
        require(content.version == AuditAnchorContent::currentVersion);
    });
}

void signedRecord(std::span<const unsigned char> signedContent) {
    expectOwnErrorsOnly([&] {
        AuditDiskRecord record;
        record.signedContent.assign(signedContent.begin(), signedContent.end());
        const P256Signature signature = keys().signing.sign(signedContent);
        record.signature.assign(signature.begin(), signature.end());
        const Bytes encoded = AuditRecordReference::canonicalJson(AuditRecordReference::toJson(record));
        // The chain the content claims, so that a well-formed header reaches the link checks.
        const Uuid chainID = AuditRecordFormat::decodeSignedContent(signedContent).header.chainID;
        const auto verified = AuditChain::verifiedRecords({encoded}, chainID, keys().signing.publicKey());
        (void)AuditChain::openEvents(verified, auditKeyAgreementWith(keys().encryption));
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const unsigned char> input(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0: slotFile(input); break;
    case 1: paddedEntry(input); break;
    case 2: headItem(input); break;
    default: signedRecord(input); break;
    }
    return 0;
}
