/*
 * Reads and deletes single items of the protected store, turning the outcomes and statuses of
 * ItemStoreReads into return values or HushwardenError. Absence is an ordinary result in both
 * functions, while an oversized item and a failed call throw, so a caller cannot mistake a failed
 * read for a missing item.
 */
#include "core/store/SecretStoreItems.h"

#include "core/model/HushwardenError.h"
#include "platform/keychain/ItemStoreReads.h"

namespace hushwarden::SecretStoreItems {

std::optional<SecretBytes> readKeychainData(ItemStore& items, std::string_view service, std::string_view account,
                                            std::size_t cap) {
    using Outcome = ItemStoreReads::DataRead::Outcome;
    ItemStoreReads::DataRead read = ItemStoreReads::readData(items, service, account, cap);
    switch (read.outcome) {
    case Outcome::present: return std::move(read.data);
    case Outcome::absent: return std::nullopt;
    case Outcome::oversized: throw HushwardenError(HushwardenError::Code::malformedKeychainItem);
    case Outcome::failed: break;
    }
    // Reached when the read failed; the status goes along so the caller can tell the causes apart.
    throw HushwardenError::keychain(read.status);
}

void deleteKeychainItem(ItemStore& items, std::string_view service, std::string_view account) {
    const std::int32_t status = ItemStoreReads::removeIfPresent(items, service, account);
    if (status != KeychainStatus::success) throw HushwardenError::keychain(status);
}

}  // namespace hushwarden::SecretStoreItems
