#include "core/store/SecretStoreItems.h"

#include "core/model/HushwardenError.h"

namespace hushwarden::SecretStoreItems {

std::optional<SecretBytes> readKeychainData(ItemStore& items, std::string_view service, std::string_view account,
                                            std::size_t cap) {
    ItemCopyResult result = items.copy(service, account, cap);
    if (result.status == KeychainStatus::itemNotFound) return std::nullopt;
    if (result.status != KeychainStatus::success) throw HushwardenError::keychain(result.status);
    if (!result.item || result.item->data.size() > cap) {
        throw HushwardenError(HushwardenError::Code::malformedKeychainItem);
    }
    return std::move(result.item->data);
}

void deleteKeychainItem(ItemStore& items, std::string_view service, std::string_view account) {
    const std::int32_t status = items.remove(service, account);
    if (status != KeychainStatus::success && status != KeychainStatus::itemNotFound) {
        throw HushwardenError::keychain(status);
    }
}

}  // namespace hushwarden::SecretStoreItems
