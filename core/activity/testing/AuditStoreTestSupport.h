#pragma once

// Shared by the activity log store's tests and its benchmark (no GoogleTest here): a
// crash point that stops the "process" at the N-th durable write, an item store that
// obeys it, and helpers that read or plant a log behind the store's back with its own
// keys, for histories that would take too long (or too many days) to record.

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/activity/AuditChain.h"
#include "core/activity/AuditChainHead.h"
#include "core/activity/SecureAuditLogStore.h"
#include "core/activity/testing/AuditRecordReference.h"
#include "platform/base/UniqueFd.h"
#include "platform/devicekeys/DeviceKeyBackend.h"
#include "platform/keychain/ItemStore.h"

namespace hushwarden::audit_test {

// The process stopped here. Deliberately not a std::exception: nothing in the code under
// test may mistake it for an error it handles.
struct SimulatedCrash {};

// Counts durable writes (item store writes and slot-file changes alike). Armed with n,
// the first n writes go through and every later one throws SimulatedCrash, clean-up
// writes included, as nothing runs after a real crash.
class CrashPoint {
public:
    void arm(std::size_t writesBeforeCrash) {
        remaining_ = writesBeforeCrash;
        crashed_ = false;
    }
    void disarm() noexcept {
        remaining_.reset();
        crashed_ = false;
    }
    void beforeWrite() {
        ++writes_;
        if (!remaining_) return;
        if (crashed_ || *remaining_ == 0) {
            crashed_ = true;
            throw SimulatedCrash{};
        }
        --*remaining_;
    }
    [[nodiscard]] bool crashed() const noexcept { return crashed_; }
    [[nodiscard]] std::size_t writes() const noexcept { return writes_; }

private:
    std::optional<std::size_t> remaining_;
    bool crashed_ = false;
    std::size_t writes_ = 0;
};

// An item store whose every write first passes the crash point.
class CrashingItemStore final : public ItemStore {
public:
    CrashingItemStore(ItemStore& inner, CrashPoint& crash) : inner_(inner), crash_(crash) {}

    std::int32_t add(std::string_view service, std::string_view account, std::string_view label,
                     ItemAccessibility accessibility, std::span<const unsigned char> data) override {
        crash_.beforeWrite();
        return inner_.add(service, account, label, accessibility, data);
    }
    std::int32_t update(std::string_view service, std::string_view account, std::string_view label,
                        std::span<const unsigned char> data) override {
        crash_.beforeWrite();
        return inner_.update(service, account, label, data);
    }
    ItemCopyResult copy(std::string_view service, std::string_view account, std::size_t cap) override {
        return inner_.copy(service, account, cap);
    }
    ItemListResult copyAll(std::string_view service, std::size_t maxItems, std::size_t perItemCap) override {
        return inner_.copyAll(service, maxItems, perItemCap);
    }
    std::int32_t remove(std::string_view service, std::string_view account) override {
        crash_.beforeWrite();
        return inner_.remove(service, account);
    }

private:
    ItemStore& inner_;
    CrashPoint& crash_;
};

using Bytes = std::vector<unsigned char>;

inline Bytes readBytes(const std::string& path) {
    Bytes out;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return out;
    unsigned char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

// Replaces (or creates, 0600) the file with exactly these bytes; appends with append.
inline void writeBytes(const std::string& path, std::span<const unsigned char> bytes, bool append = false) {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600));
    if (!fd.valid()) throw std::runtime_error("open failed");
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n <= 0) throw std::runtime_error("write failed");
        written += static_cast<std::size_t>(n);
    }
}

inline std::optional<Bytes> itemData(ItemStore& items, std::string_view service, std::string_view account) {
    ItemCopyResult result = items.copy(service, account, SecureAuditLogStore::itemCap);
    if (result.status != KeychainStatus::success || !result.item) return std::nullopt;
    return Bytes(result.item->data.expose().begin(), result.item->data.expose().end());
}

// The log's keys and head as stored, restored without a context (public halves and
// signing only), the head verified.
struct StoredLog {
    std::unique_ptr<DeviceKeyAgreementKey> encryption;
    std::unique_ptr<DeviceSigningKey> signing;
    AuditAnchorContent head;
};

inline StoredLog readStoredLog(ItemStore& items, DeviceKeyBackend& deviceKeys) {
    StoredLog log;
    const auto encryption =
        itemData(items, SecureAuditLogStore::keyItemService, SecureAuditLogStore::encryptionKeyAccount);
    const auto signing = itemData(items, SecureAuditLogStore::keyItemService, SecureAuditLogStore::signingKeyAccount);
    const auto head = itemData(items, AuditHeadFormat::itemService, AuditHeadFormat::itemAccount);
    if (!encryption || !signing || !head) throw std::runtime_error("no stored log");
    log.encryption = deviceKeys.restoreKeyAgreementKey(*encryption, nullptr);
    log.signing = deviceKeys.restoreSigningKey(*signing, nullptr);
    log.head = AuditHeadFormat::loadHead(*head, log.encryption->publicKey(), log.signing->publicKey()).content;
    return log;
}

// Signs content with the log's key and writes it over the head item.
inline void writeHead(ItemStore& items, const StoredLog& log, const AuditAnchorContent& content) {
    const Bytes value = AuditHeadFormat::itemValue(AuditHeadFormat::signedAnchor(content, auditSignWith(*log.signing)));
    if (items.update(AuditHeadFormat::itemService, AuditHeadFormat::itemAccount, AuditHeadFormat::itemLabel, value) !=
        KeychainStatus::success) {
        throw std::runtime_error("head update failed");
    }
}

// Writes planted records as the active slot file and points the head at their last one.
// Returns the slot-file bytes.
inline Bytes installPlantedChain(ItemStore& items, const StoredLog& log, const std::string& slotPath, const Uuid& chainID,
                                 const std::vector<Bytes>& records, const Bytes& lastDigest, bool requiresVerification) {
    const Bytes file = AuditRecordFormat::framedLog(records);
    writeBytes(slotPath, file);
    AuditAnchorContent head = log.head;
    head.chainID = chainID;
    head.lastSequence = records.size();
    head.lastRecordDigest = lastDigest;
    head.requiresActivityVerification = requiresVerification;
    head.pendingRetention.reset();
    writeHead(items, log, head);
    return file;
}

// Replaces the active chain of an existing log with `events` (the first must be a chain
// start), sealed with the log's own keys under a new chain id, and the head to match.
// Sealed record by record without the read-back of AuditChain::sealChain: the store
// under test verifies what it finds anyway, and large histories stay quick to plant.
// Returns the slot-file bytes.
inline Bytes plantHistory(ItemStore& items, DeviceKeyBackend& deviceKeys, const std::string& slotPath,
                          const std::vector<AuditEvent>& events, bool requiresVerification = false) {
    const StoredLog log = readStoredLog(items, deviceKeys);
    const Uuid chainID = Uuid::random();
    std::vector<Bytes> records;
    records.reserve(events.size());
    Bytes previous;
    for (std::size_t i = 0; i < events.size(); ++i) {
        SealedAuditRecord sealed = AuditRecordFormat::sealRecord(events[i], chainID, i + 1, previous,
                                                                 log.encryption->publicKey(),
                                                                 auditSignWith(*log.signing));
        previous.assign(sealed.digest.begin(), sealed.digest.end());
        records.push_back(std::move(sealed.encoded));
    }
    return installPlantedChain(items, log, slotPath, chainID, records, previous, requiresVerification);
}

// A long history planted quickly: the chain start, then `copies` records that carry the
// sealed payload of one sample entry under headers of their own (new entry ids, their
// sequence and links) and signatures of their own. Sizes, signatures and links are those
// of a real log, so everything that only verifies or appends sees one; the entries cannot
// be opened, so it is only for tests that never unlock. Returns the slot-file bytes.
inline Bytes plantCopiesOf(ItemStore& items, DeviceKeyBackend& deviceKeys, const std::string& slotPath,
                           const AuditEvent& start, const AuditEvent& sample, std::size_t copies) {
    const StoredLog log = readStoredLog(items, deviceKeys);
    const Uuid chainID = Uuid::random();
    const AuditSign sign = auditSignWith(*log.signing);
    std::vector<Bytes> records;
    records.reserve(copies + 1);
    const SealedAuditRecord first =
        AuditRecordFormat::sealRecord(start, chainID, 1, {}, log.encryption->publicKey(), sign);
    records.push_back(first.encoded);
    Bytes previous(first.digest.begin(), first.digest.end());

    const AuditSignedContent model = AuditRecordFormat::decodeSignedContent(
        AuditRecordFormat::decodeDiskRecord(
            AuditRecordFormat::sealRecord(sample, chainID, 2, previous, log.encryption->publicKey(), sign).encoded)
            .signedContent);
    for (std::size_t i = 0; i < copies; ++i) {
        AuditSignedContent content = model;
        content.header.sequence = i + 2;
        content.header.previousRecordDigest = previous;
        content.header.eventID = Uuid::random();
        AuditDiskRecord disk;
        disk.signedContent = AuditRecordReference::canonicalJson(AuditRecordReference::toJson(content));
        const P256Signature signature = sign(disk.signedContent);
        disk.signature.assign(signature.begin(), signature.end());
        records.push_back(AuditRecordReference::canonicalJson(AuditRecordReference::toJson(disk)));
        const Sha256Digest digest = Sha256::hash(records.back());
        previous.assign(digest.begin(), digest.end());
    }
    return installPlantedChain(items, log, slotPath, chainID, records, previous, false);
}

}  // namespace hushwarden::audit_test
