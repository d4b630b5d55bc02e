// The store's three device keys and device-owner authentication.

#include "core/model/HushwardenError.h"
#include "core/store/SecureSecretStore.h"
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

}  // namespace

std::unique_ptr<DeviceKeyAgreementKey> SecureSecretStore::loadOrCreateMasterKey(const SecretStoreLock& lock) {
    const std::optional<SecretBytes> data =
        readKeychainData(lock, Items::masterKeyService, Items::masterKeyAccount, Items::keyItemCap);
    if (data) return deviceKeys_.restoreKeyAgreementKey(data->expose(), nullptr);
    // Values sealed for a key that is gone can never be opened again; a new key would
    // only hide that, so the store refuses to go on until it is reset or recovered.
    if (!readEnvelopeItems(lock).empty()) throw HushwardenError(Code::orphanedStore);
    std::unique_ptr<DeviceKeyAgreementKey> key = deviceKeys_.createKeyAgreementKey(kMasterKeyAccess);
    addKeyItem(items_, Items::masterKeyService, Items::masterKeyAccount, Items::masterKeyLabel, *key);
    return key;
}

std::unique_ptr<DeviceKeyAgreementKey> SecureSecretStore::restoreMasterKey(const SecretStoreLock& lock,
                                                                           const AuthenticationContext& context) {
    const std::optional<SecretBytes> data =
        readKeychainData(lock, Items::masterKeyService, Items::masterKeyAccount, Items::keyItemCap);
    if (!data) throw HushwardenError::keychain(KeychainStatus::itemNotFound);
    return deviceKeys_.restoreKeyAgreementKey(data->expose(), &context);
}

std::unique_ptr<DeviceKeyAgreementKey> SecureSecretStore::createWhileUnlockedKey(const SecretStoreLock& lock) {
    const std::optional<SecretBytes> data =
        readKeychainData(lock, Items::masterKeyService, Items::whileUnlockedKeyAccount, Items::keyItemCap);
    if (data) return loadWhileUnlockedKey(lock, std::nullopt);
    std::unique_ptr<DeviceKeyAgreementKey> key = deviceKeys_.createKeyAgreementKey(kWhileUnlockedKeyAccess);
    addKeyItem(items_, Items::masterKeyService, Items::whileUnlockedKeyAccount, Items::whileUnlockedKeyLabel, *key);
    return key;
}

std::unique_ptr<DeviceKeyAgreementKey> SecureSecretStore::loadWhileUnlockedKey(
    const SecretStoreLock& lock, std::optional<std::span<const unsigned char>> expectedDigest) {
    try {
        const std::optional<SecretBytes> data =
            readKeychainData(lock, Items::masterKeyService, Items::whileUnlockedKeyAccount, Items::keyItemCap);
        if (!data) throw HushwardenError(Code::releaseProtectionUnavailable);
        std::unique_ptr<DeviceKeyAgreementKey> key = deviceKeys_.restoreKeyAgreementKey(data->expose(), nullptr);
        if (expectedDigest) {
            // A key swapped in behind the settings would receive every new copy: only the
            // key whose digest the signed catalog recorded is used.
            const Sha256Digest digest = Sha256::hash(key->publicKeyBytes());
            if (expectedDigest->size() != kSha256DigestSize || !constantTimeEqual(digest, *expectedDigest)) {
                throw HushwardenError(Code::releaseProtectionUnavailable);
            }
        }
        return key;
    } catch (const FixedMessageError&) {
        throw HushwardenError(Code::releaseProtectionUnavailable);
    }
}

bool SecureSecretStore::whileUnlockedKeyExists(const SecretStoreLock& lock) {
    try {
        return readKeychainData(lock, Items::masterKeyService, Items::whileUnlockedKeyAccount, Items::keyItemCap)
            .has_value();
    } catch (const FixedMessageError&) {
        throw HushwardenError(Code::releaseProtectionUnavailable);
    }
}

AuthenticationContext SecureSecretStore::authenticate(const AuthenticationRequest& request) {
    AuthenticationContext context = authenticator_.authenticate(request);
    if (!context.isValid()) throw HushwardenError(Code::authenticationFailed);
    return context;
}

AuthenticationContext SecureSecretStore::authenticate(std::string_view reason) {
    AuthenticationRequest request;
    request.reason = std::string(reason);
    return authenticate(request);
}

std::unique_ptr<DeviceSigningKey> SecureSecretStore::restoreSigningKey(const SecretBytes& data) {
    return deviceKeys_.restoreSigningKey(data.expose(), nullptr);
}

}  // namespace hushwarden
