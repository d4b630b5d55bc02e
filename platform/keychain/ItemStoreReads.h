#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/base/SecretBytes.h"
#include "platform/keychain/ItemStore.h"

// The read and the delete every owner of items makes the same way, with the outcome as
// a value: each owner turns a failure into its own error (the secret store, the activity
// log and the terminal settings each refuse an oversized item in their own words).
namespace hushwarden::ItemStoreReads {

// One item's data under a cap.
struct DataRead {
    enum class Outcome : std::uint8_t {
        present,    // data holds the item's bytes, at most cap
        absent,     // no such item
        oversized,  // more than cap bytes, or a store that answered success without an item
        failed,     // the store answered status
    };
    Outcome outcome = Outcome::absent;
    std::int32_t status = KeychainStatus::success;
    SecretBytes data;
};

// Reads at most cap + 1 bytes, so an oversized item is never read whole.
[[nodiscard]] DataRead readData(ItemStore& items, std::string_view service, std::string_view account,
                                std::size_t cap);

// Deletes one item; an item already gone counts as deleted (success). Any other status
// is returned as the store answered it.
[[nodiscard]] std::int32_t removeIfPresent(ItemStore& items, std::string_view service, std::string_view account);

}  // namespace hushwarden::ItemStoreReads
