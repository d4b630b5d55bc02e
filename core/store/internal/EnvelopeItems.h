#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/model/VariableRecords.h"
#include "core/store/SecretEnvelope.h"
#include "core/store/SecretStoreItems.h"
#include "core/store/SecureSecretStore.h"
#include "platform/base/SecretBytes.h"
#include "platform/keychain/ItemStore.h"

namespace hushwarden {

// The envelope items as read: the data of each and the account it is stored under, in
// the same order.
struct EnvelopeItemList {
    std::vector<SecretBytes> items;
    std::vector<std::string> accounts;
    // The items this list was read from, held open for a later look (ItemStore::holdAll);
    // none for an empty store. Dropped with the list unless the caller keeps it.
    std::shared_ptr<HeldItems> held;

    [[nodiscard]] bool empty() const noexcept { return items.empty(); }
    [[nodiscard]] std::size_t size() const noexcept { return items.size(); }
};

// The store's envelope items: one per variable, read all at once and checked as a whole.
class EnvelopeItems {
public:
    explicit EnvelopeItems(ItemStore& items) noexcept : items_(items) {}

    // The data of every envelope item, in no particular order. More than 256 items or one
    // over 524288 bytes is malformedKeychainItem, decided while reading: the item store
    // never hands over more than one item or one byte beyond either cap.
    [[nodiscard]] EnvelopeItemList readAll(const SecretStoreLock& lock);

    // Adds the record's item (update false; duplicateItem if it exists) or replaces its
    // label and data (update true; item-not-found if it is missing). Never falls back
    // from one to the other.
    void write(const SecretStoreLock& lock, const StoredSecretEnvelope& record, bool update);
    // An item already gone counts as deleted.
    void remove(const SecretStoreLock& lock, const Uuid& secretID);
    // The record's item exists and holds exactly its encoded bytes. A failed read is false.
    [[nodiscard]] bool holds(const SecretStoreLock& lock, const StoredSecretEnvelope& record);

    // Decodes the items in order and checks them as a whole (validate). All sizes are
    // checked before anything is decoded.
    [[nodiscard]] static std::vector<StoredSecretEnvelope> decode(const std::vector<SecretBytes>& items,
                                                                  bool allowingLegacy);
    // The same for items read from the store, each of which must also be stored under
    // its own record id: an item renamed, swapped with another or copied under a second
    // name is secretCatalogIntegrityFailure, before any other check, since the next
    // update of either record would write over the other's item.
    [[nodiscard]] static std::vector<StoredSecretEnvelope> decode(const EnvelopeItemList& list, bool allowingLegacy);
    // As decode(list), for this store's own reads: an item whose bytes are exactly those of
    // an envelope this store decoded before is not parsed again. Every check still runs on
    // every read, and the answer, a failure included, is the one decode(list) gives.
    [[nodiscard]] std::vector<StoredSecretEnvelope> decodeRead(const EnvelopeItemList& list, bool allowingLegacy);

    // The associated data of the record's primary form (copy false) or of its while-unlocked
    // copy (copy true), as SecretEnvelope computes it: once per envelope this store decoded.
    [[nodiscard]] std::vector<unsigned char> associatedData(const StoredSecretEnvelope& record, bool copy);
    // The checks every envelope read from the store passes; returns the metadata in order.
    [[nodiscard]] static std::vector<SecretMetadata> validate(const std::vector<SecretEnvelope>& envelopes,
                                                              bool allowingLegacy);

private:
    // What a decode of the same bytes gives again: both are pure functions of them. Kept
    // for the envelopes of the last read and under a total size, so a store of many large
    // values costs no more memory than a small one; the envelopes hold no plaintext.
    struct Decoded {
        StoredSecretEnvelope record;
        std::vector<unsigned char> primaryData;
        std::vector<unsigned char> copyData;
    };
    [[nodiscard]] std::vector<StoredSecretEnvelope> decodeEachRemembering(const EnvelopeItemList& list);

    ItemStore& items_;
    std::mutex decodedMutex_;
    std::map<std::string, Decoded, std::less<>> decoded_;  // by account
};

}  // namespace hushwarden
