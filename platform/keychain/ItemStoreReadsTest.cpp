/*
 * Checks both helpers against the in-memory store, which can be told to hold a malformed item or
 * to fail a call. Each test walks one item through its states in order, so later checks depend on
 * the earlier ones.
 */
#include "platform/keychain/ItemStoreReads.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/keychain/InMemoryItemStore.h"
#include "platform/keychain/ItemStoreTestSupport.h"

namespace hushwarden {
namespace {

using testing::bytesOf;
using testing::InMemoryItemStore;
using testing::kWhenUnlocked;
using testing::textOf;
using Outcome = ItemStoreReads::DataRead::Outcome;

constexpr std::string_view kService = "com.hushwarden.Hushwarden.secret-catalog";

// The cap is the most an owner accepts: an item of exactly cap bytes is read, one byte
// more is oversized and never handed over; a store failure keeps its status.
TEST(ItemStoreReadsData, TellsPresentAbsentOversizedAndFailedApart) {
    InMemoryItemStore items;
    ASSERT_EQ(items.add(kService, "item", "l", kWhenUnlocked, bytesOf(std::string(17, 'c'))), KeychainStatus::success);

    EXPECT_EQ(ItemStoreReads::readData(items, kService, "absent", 16).outcome, Outcome::absent);

    const ItemStoreReads::DataRead atCap = ItemStoreReads::readData(items, kService, "item", 17);
    EXPECT_EQ(atCap.outcome, Outcome::present);
    EXPECT_EQ(textOf(atCap.data), std::string(17, 'c'));

    // The store hands over 17 bytes, cap + 1, and readData must drop them all rather than pass on
    // a cut item.
    const ItemStoreReads::DataRead over = ItemStoreReads::readData(items, kService, "item", 16);
    EXPECT_EQ(over.outcome, Outcome::oversized);
    EXPECT_TRUE(over.data.empty());

    items.markMalformed(kService, "item");
    // The same cap of 17 gave present above, so only the damage can account for the failure.
    const ItemStoreReads::DataRead damaged = ItemStoreReads::readData(items, kService, "item", 17);
    EXPECT_EQ(damaged.outcome, Outcome::failed);
    EXPECT_EQ(damaged.status, KeychainStatus::malformedItem);
}

TEST(ItemStoreReadsRemove, CountsAnItemAlreadyGoneAsRemoved) {
    InMemoryItemStore items;
    ASSERT_EQ(items.add(kService, "item", "l", kWhenUnlocked, bytesOf("x")), KeychainStatus::success);
    EXPECT_EQ(ItemStoreReads::removeIfPresent(items, kService, "item"), KeychainStatus::success);
    // The item went with the call before, so here the store's itemNotFound is turned into success.
    EXPECT_EQ(ItemStoreReads::removeIfPresent(items, kService, "item"), KeychainStatus::success);
    items.failCall(1, KeychainStatus::interactionNotAllowed);
    // With the item already gone, the answer would be success but for the injected status, which
    // must come through unchanged.
    EXPECT_EQ(ItemStoreReads::removeIfPresent(items, kService, "item"), KeychainStatus::interactionNotAllowed);
}

}  // namespace
}  // namespace hushwarden
