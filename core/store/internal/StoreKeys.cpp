// The store's three device keys and their items.

#include <algorithm>

#include "core/model/HushwardenError.h"
#include "core/store/internal/StoreKeys.h"
#include "platform/crypto/ConstantTime.h"

namespace hushwarden {

namespace {

using Code = HushwardenError::Code;
namespace Items = SecretStoreItems;

// Every key is bound to an unlocked session, as every item of the store is: a locked
// computer releases nothing. The master key also needs a fresh device-owner
// authentication for each use; the while-unlocked key deliberately does not.
constexpr DeviceKeyAccessFlags kMasterKeyAccess =
    DeviceKeyAccessFlags::privateKeyUsage | DeviceKeyAccessFlags::userPresence | DeviceKeyAccessFlags::whenUnlocked;
constexpr DeviceKeyAccessFlags kWhileUnlockedKeyAccess =
    DeviceKeyAccessFlags::privateKeyUsage | DeviceKeyAccessFlags::whenUnlocked;

void addKeyItem(ItemStore& items, std::string_view service, std::string_view account, std::string_view label,
                const DeviceKey& key) {
    const std::int32_t status =
        items.add(service, account, label, ItemAccessibility::whenUnlockedThisDeviceOnly, key.dataRepresentation());
    if (status != KeychainStatus::success) throw HushwardenError::keychain(status);
}

// A key swapped in behind the settings would receive every new copy: only the key whose
// digest the signed catalog recorded is used, checked at every use.
void requireRecordedKey(const DeviceKeyAgreementKey& key, std::span<const unsigned char> expectedDigest) {
    const Sha256Digest digest = Sha256::hash(key.publicKeyBytes());
    if (expectedDigest.size() != kSha256DigestSize || !constantTimeEqual(digest, expectedDigest)) {
        throw HushwardenError(Code::releaseProtectionUnavailable);
    }
}

}  // namespace

std::unique_ptr<DeviceKeyAgreementKey> StoreKeys::loadOrCreateMaster(const SecretStoreLock& lock) {
    const std::optional<SecretBytes> data =
        Items::readKeychainData(items_, Items::masterKeyService, Items::masterKeyAccount, Items::keyItemCap);
    if (data) return deviceKeys_.restoreKeyAgreementKey(data->expose(), nullptr);
    // Values sealed for a key that is gone can never be opened again; a new key would
    // only hide that, so the store refuses to go on until it is reset or recovered.
    if (!envelopes_.readAll(lock).empty()) throw HushwardenError(Code::orphanedStore);
    std::unique_ptr<DeviceKeyAgreementKey> key = deviceKeys_.createKeyAgreementKey(kMasterKeyAccess);
    addKeyItem(items_, Items::masterKeyService, Items::masterKeyAccount, Items::masterKeyLabel, *key);
    return key;
}

std::unique_ptr<DeviceKeyAgreementKey> StoreKeys::restoreMaster(const SecretStoreLock&,
                                                                const AuthenticationContext& context) {
    const std::optional<SecretBytes> data =
        Items::readKeychainData(items_, Items::masterKeyService, Items::masterKeyAccount, Items::keyItemCap);
    if (!data) throw HushwardenError::keychain(KeychainStatus::itemNotFound);
    return deviceKeys_.restoreKeyAgreementKey(data->expose(), &context);
}

std::unique_ptr<DeviceKeyAgreementKey> StoreKeys::createWhileUnlocked(const SecretStoreLock& lock) {
    const std::optional<SecretBytes> data =
        Items::readKeychainData(items_, Items::masterKeyService, Items::whileUnlockedKeyAccount, Items::keyItemCap);
    if (data) return loadWhileUnlocked(lock, std::nullopt);
    std::unique_ptr<DeviceKeyAgreementKey> key = deviceKeys_.createKeyAgreementKey(kWhileUnlockedKeyAccess);
    addKeyItem(items_, Items::masterKeyService, Items::whileUnlockedKeyAccount, Items::whileUnlockedKeyLabel, *key);
    return key;
}

std::unique_ptr<DeviceKeyAgreementKey> StoreKeys::loadWhileUnlocked(
    const SecretStoreLock& lock, std::optional<std::span<const unsigned char>> expectedDigest) {
    const std::optional<SecretBytes> data = whileUnlockedItem(lock);
    if (!data) throw HushwardenError(Code::releaseProtectionUnavailable);
    return restoreWhileUnlocked(*data, expectedDigest);
}

std::optional<SecretBytes> StoreKeys::whileUnlockedItem(const SecretStoreLock&) {
    try {
        return Items::readKeychainData(items_, Items::masterKeyService, Items::whileUnlockedKeyAccount,
                                       Items::keyItemCap);
    } catch (const FixedMessageError&) {
        throw HushwardenError(Code::releaseProtectionUnavailable);
    }
}

std::unique_ptr<DeviceKeyAgreementKey> StoreKeys::restoreWhileUnlocked(
    const SecretBytes& data, std::optional<std::span<const unsigned char>> expectedDigest) {
    try {
        std::unique_ptr<DeviceKeyAgreementKey> key = deviceKeys_.restoreKeyAgreementKey(data.expose(), nullptr);
        if (expectedDigest) requireRecordedKey(*key, *expectedDigest);
        return key;
    } catch (const FixedMessageError&) {
        throw HushwardenError(Code::releaseProtectionUnavailable);
    }
}

StoreKeys::HeldWhileUnlockedItem StoreKeys::holdWhileUnlockedItem(const SecretStoreLock& lock) {
    // The master key shares the service: both items are held, and a change of either
    // counts as a change (the next look then reads).
    constexpr std::size_t kHeldItems = 8;
    HeldItemList list = items_.holdAll(Items::masterKeyService, kHeldItems, Items::keyItemCap);
    if (list.list.status != KeychainStatus::success || !list.held || list.list.items.size() > kHeldItems ||
        list.list.accounts.size() != list.list.items.size()) {
        // Whatever made the whole service unreadable may not touch this one item: it is
        // read on its own, as ever, and judged by that read.
        return {whileUnlockedItem(lock), nullptr};
    }
    HeldWhileUnlockedItem result;
    for (std::size_t i = 0; i < list.list.items.size(); ++i) {
        if (list.list.accounts[i] != Items::whileUnlockedKeyAccount) continue;
        if (list.list.items[i].size() > Items::keyItemCap) {
            throw HushwardenError(Code::releaseProtectionUnavailable);
        }
        result.data = std::move(list.list.items[i]);
    }
    result.held = std::move(list.held);
    return result;
}

std::optional<SecretBytes> StoreKeys::whileUnlockedItemAgain(const SecretStoreLock& lock,
                                                             const std::optional<SecretBytes>& data,
                                                             const std::shared_ptr<HeldItems>& held) {
    if (held && held->unchanged()) {
        if (!data) return std::nullopt;
        return SecretBytes::copyOf(data->expose());
    }
    return whileUnlockedItem(lock);
}

bool StoreKeys::whileUnlockedExists(const SecretStoreLock&) {
    try {
        return Items::readKeychainData(items_, Items::masterKeyService, Items::whileUnlockedKeyAccount, Items::keyItemCap)
            .has_value();
    } catch (const FixedMessageError&) {
        throw HushwardenError(Code::releaseProtectionUnavailable);
    }
}

std::shared_ptr<DeviceSigningKey> StoreKeys::restoreSigning(const SecretBytes& data) {
    const std::span<const unsigned char> item = data.expose();
    // Kept only while restoring again would give this very key: the item is byte for byte
    // the one restored, and the backend, checked against its source just now, holds the
    // device key it was restored under. Anything else (an item changed in any byte, a
    // device key gone or replaced) restores afresh, which reports it as it always has.
    if (signing_ && stillRestores(item, signing_->item, signing_->deviceKeyGeneration)) return signing_->key;
    signing_.reset();
    const std::optional<std::uint64_t> before = deviceKeys_.heldKeyGeneration();
    std::shared_ptr<DeviceSigningKey> key = deviceKeys_.restoreSigningKey(item, nullptr);
    const std::optional<std::uint64_t> after = deviceKeys_.heldKeyGeneration();
    // Kept only when the device key did not change under the restore.
    if (after && before == after) signing_ = RestoredSigningKey{{item.begin(), item.end()}, *after, key};
    return key;
}

bool StoreKeys::stillRestores(std::span<const unsigned char> data, const std::vector<unsigned char>& item,
                              std::uint64_t generation) noexcept {
    return std::equal(data.begin(), data.end(), item.begin(), item.end()) && deviceKeys_.isAvailable() &&
           deviceKeys_.heldKeyGeneration() == generation;
}

std::shared_ptr<const DeviceKeyAgreementKey> StoreKeys::whileUnlockedForRelease(
    const SecretBytes& data, std::optional<std::span<const unsigned char>> expectedDigest) {
    const std::span<const unsigned char> item = data.expose();
    try {
        std::shared_ptr<const DeviceKeyAgreementKey> key;
        if (whileUnlocked_ && stillRestores(item, whileUnlocked_->item, whileUnlocked_->deviceKeyGeneration)) {
            key = whileUnlocked_->key;
        } else {
            // As the signing key is kept: only when the device key did not change under the
            // restore.
            whileUnlocked_.reset();
            const std::optional<std::uint64_t> before = deviceKeys_.heldKeyGeneration();
            key = restoreWhileUnlocked(data, std::nullopt);
            const std::optional<std::uint64_t> after = deviceKeys_.heldKeyGeneration();
            if (after && before == after) whileUnlocked_ = RestoredAgreementKey{{item.begin(), item.end()}, *after, key};
        }
        if (expectedDigest) requireRecordedKey(*key, *expectedDigest);
        return key;
    } catch (const FixedMessageError&) {
        throw HushwardenError(Code::releaseProtectionUnavailable);
    }
}

void StoreKeys::deleteWhileUnlocked(const SecretStoreLock&) {
    Items::deleteKeychainItem(items_, Items::masterKeyService, Items::whileUnlockedKeyAccount);
}

std::optional<P256PublicKey> StoreKeys::copyKeyFor(const SecretStoreLock& lock, const SecretCatalogSnapshot& snapshot,
                                                   const SecretMetadata& metadata) {
    const auto& settings = snapshot.releaseProtection;
    if (!metadata.isActive || !settings || settings->level != SecretReleaseProtectionLevel::whileUnlocked) {
        return std::nullopt;
    }
    // Only the key the signed settings name receives copies.
    const auto& digest = settings->unlockedKeyPublicKeyDigest;
    return loadWhileUnlocked(lock, digest ? std::optional<std::span<const unsigned char>>(*digest) : std::nullopt)
        ->publicKey();
}

}  // namespace hushwarden
