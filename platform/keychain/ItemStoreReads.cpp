/*
 * Turns the store's status and size rules into one outcome per read, and makes a delete
 * repeatable, without keeping any state between calls.
 */
#include "platform/keychain/ItemStoreReads.h"

#include <utility>

namespace hushwarden::ItemStoreReads {

DataRead readData(ItemStore& items, std::string_view service, std::string_view account, std::size_t cap) {
    ItemCopyResult result = items.copy(service, account, cap);
    DataRead read;
    read.status = result.status;
    if (result.status == KeychainStatus::itemNotFound) {
        read.outcome = DataRead::Outcome::absent;
    } else if (result.status != KeychainStatus::success) {
        read.outcome = DataRead::Outcome::failed;
    } else if (!result.item || result.item->data.size() > cap) {
        // One byte over the cap is enough to land here, since copy stops at cap + 1. The bytes are
        // dropped and data stays empty, while status still says success, so callers must go by
        // outcome.
        read.outcome = DataRead::Outcome::oversized;
    } else {
        read.outcome = DataRead::Outcome::present;
        read.data = std::move(result.item->data);
    }
    return read;
}

std::int32_t removeIfPresent(ItemStore& items, std::string_view service, std::string_view account) {
    const std::int32_t status = items.remove(service, account);
    return status == KeychainStatus::itemNotFound ? KeychainStatus::success : status;
}

}  // namespace hushwarden::ItemStoreReads
