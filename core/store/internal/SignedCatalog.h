#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/store/SecretCatalog.h"
#include "core/store/SecretEnvelope.h"
#include "core/store/SecretStoreItems.h"
#include "core/store/SecureSecretStore.h"
#include "platform/base/SecretBytes.h"
#include "platform/devicekeys/DeviceKeyBackend.h"
#include "platform/keychain/ItemStore.h"

namespace hushwarden {

// The signed catalog item that pins the set of envelope items: its signature and
// verification, the signed write with read-back, the match of the records against a
// snapshot and the resolution of an interrupted change.
class SignedCatalog {
public:
    explicit SignedCatalog(ItemStore& items) noexcept : items_(items) {}

    // The catalog item's data, or nothing when there is none.
    [[nodiscard]] std::optional<SecretBytes> read(const SecretStoreLock& lock);
    // As read, keeping the item open when it can: a later look then tells from lastHeld
    // whether the item is still the one read, without reading it again.
    [[nodiscard]] std::optional<SecretBytes> readHolding(const SecretStoreLock& lock);
    // The bytes of the latest read (empty when it found no item), whatever became of
    // them. After a load that succeeded, the catalog item it verified or wrote: the bytes a
    // later look compares with to tell whether the item is still the verified one.
    [[nodiscard]] const std::vector<unsigned char>& lastRead() const noexcept { return lastRead_; }
    // The item of the latest read, held, when that read was readHolding's and could hold
    // it; unchanged() then means lastRead is still the item's bytes.
    [[nodiscard]] const std::shared_ptr<HeldItems>& lastHeld() const noexcept { return lastHeld_; }
    // How a write checks the item it reads back. full: every check of verify, as a load
    // makes them. signature: the signature is verified before the write, and the item
    // read back must be exactly the written bytes; the text is not decoded again, since
    // it is the encoding just made from the state. For the many writes of an import,
    // which loads and verifies the last catalog in full at its end.
    enum class ReadBack { full, signature };
    // When a replaced catalog item must be durable. now: before write returns.
    // byNextWrite: once the next write of the catalog answers (ItemStore::
    // updateUntilNextWrite), for a state that the very next write replaces and that a
    // crash may trade for the one before it, which the next load resolves alike.
    enum class Durability { now, byNextWrite };

    // Signs and writes the state (replace: update the item; else add it), then reads the
    // item back and requires exactly the written bytes and state.
    void write(const SecretStoreLock& lock, const SecretCatalogState& state, const DeviceSigningKey& signingKey,
               bool replace, ReadBack readBack = ReadBack::full, Durability durability = Durability::now);

    // Verifies the catalog item's data against the signing key: canonical bytes, content
    // rules, signature over the domain label and the content, key digest.
    [[nodiscard]] static SecretCatalogContent verify(std::span<const unsigned char> data,
                                                     const DeviceSigningKey& signingKey);
    // As verify, for this store's loads: the bytes' form is decoded and checked once for
    // the same bytes, while the signature and the key's digest are checked on every call.
    // Any failure is verify's.
    [[nodiscard]] SecretCatalogContent verifyRead(std::span<const unsigned char> data,
                                                  const DeviceSigningKey& signingKey);
    [[nodiscard]] static std::vector<SecretCatalogEntry> entries(const std::vector<StoredSecretEnvelope>& records);
    static void validateEntries(const std::vector<SecretCatalogEntry>& entries);
    static void validateContent(const SecretCatalogContent& content);
    // Which side of an interrupted change the records show to be true.
    [[nodiscard]] static SecretCatalogSnapshot resolvePreparedTransition(
        const SecretCatalogTransition& transition, const std::vector<SecretCatalogEntry>& recordEntries);
    // Throws unless the records are exactly the ones the snapshot pins.
    static void validateRecords(const std::vector<StoredSecretEnvelope>& records, const SecretCatalogSnapshot& snapshot);

private:
    // A catalog item's bytes with what checkForm made of them.
    struct CheckedForm {
        std::vector<unsigned char> data;
        std::vector<unsigned char> signedMessage;
        std::vector<unsigned char> signature;
        SecretCatalogContent content;
    };
    [[nodiscard]] static CheckedForm checkForm(std::span<const unsigned char> data);
    static void checkSignature(const CheckedForm& form, const DeviceSigningKey& signingKey);
    template <class Body>
    static auto verifying(Body&& body) -> decltype(body());

    // What a write killed before its rename left in the store (beside the catalog, a sealed
    // envelope or a key's reference) is removed at this store's first read, under the store's
    // lock that every writer of its items holds, rather than at the next change of that item.
    void clearLeftoversOnce() noexcept;

    ItemStore& items_;
    bool leftoversCleared_ = false;
    std::vector<unsigned char> lastRead_;
    std::shared_ptr<HeldItems> lastHeld_;
    // The form of the catalog bytes verifyRead last saw; a pure function of them.
    std::optional<CheckedForm> checkedForm_;
};

}  // namespace hushwarden
