#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/model/DeviceKeyItemServices.h"
#include "platform/base/SecretBytes.h"
#include "platform/keychain/ItemStore.h"

// The items of the protected store and its two item helpers. Services and accounts keep
// the names the stored data was written under: renaming one would orphan every existing
// store.
namespace hushwarden::SecretStoreItems {

inline constexpr std::string_view envelopeService = "com.hushwarden.Hushwarden.environment-secret";

inline constexpr std::string_view catalogService = "com.hushwarden.Hushwarden.secret-catalog";
inline constexpr std::string_view catalogAccount = "head-v1";
inline constexpr std::string_view catalogLabel = "Hushwarden signed secret catalog";

inline constexpr std::string_view signingKeyService = "com.hushwarden.Hushwarden.secret-catalog-key";
inline constexpr std::string_view signingKeyAccount = "signing-v1";
inline constexpr std::string_view signingKeyLabel = "Hushwarden secret catalog signing key reference";

inline constexpr std::string_view masterKeyService = "com.hushwarden.Hushwarden.master-key";
inline constexpr std::string_view masterKeyAccount = "default";
inline constexpr std::string_view masterKeyLabel = "Hushwarden master key reference";
inline constexpr std::string_view whileUnlockedKeyAccount = "while-unlocked-v1";
inline constexpr std::string_view whileUnlockedKeyLabel = "Hushwarden while-unlocked key reference";

static_assert(holdsDeviceKeyItems(signingKeyService) && holdsDeviceKeyItems(masterKeyService),
              "a lost device key must never be replaced while these keys are stored");

// Read caps. A catalog of 256 entries in a prepared transition encodes to about 110 KiB;
// a key's data representation is a few hundred bytes.
inline constexpr std::size_t catalogItemCap = 262144;
inline constexpr std::size_t keyItemCap = 4096;

// One item's data, or nothing when the item does not exist (ItemStoreReads::readData):
// a larger item is malformedKeychainItem, any status but success and item-not-found is
// HushwardenError::keychain carrying the status.
[[nodiscard]] std::optional<SecretBytes> readKeychainData(ItemStore& items, std::string_view service,
                                                          std::string_view account, std::size_t cap);

// Deletes one item; an item already gone counts as deleted. Any other failure is
// HushwardenError::keychain carrying the status.
void deleteKeychainItem(ItemStore& items, std::string_view service, std::string_view account);

}  // namespace hushwarden::SecretStoreItems
