// The answers every item store owes its callers, run against the file store on real
// files and against the in-memory store the other tests rely on: if the two ever
// disagree, tests built on the in-memory store would prove the wrong thing.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files/SafeFiles.h"
#include "platform/keychain/FileItemStore.h"
#include "platform/keychain/InMemoryItemStore.h"
#include "platform/keychain/ItemStoreTestSupport.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using testing::bytesOf;
using testing::kWhenUnlocked;
using testing::patternOf;
using testing::sortedTexts;
using testing::textOf;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Writes two digits for each byte, high half first, so "A" (0x41) becomes "41". The casts matter
// where plain char is signed: a byte such as 0xff would otherwise shift to a negative index into
// kHex.
std::string lowerHex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
        out.push_back(kHex[static_cast<unsigned char>(c) & 0x0f]);
    }
    return out;
}

// A maker gives the fixture two things: make(), a fresh store, and damage(), a way to spoil one
// stored item behind the store's back. The tests themselves never ask which store they run
// against.
class FileStoreMaker {
public:
    std::unique_ptr<ItemStore> make() {
        return std::make_unique<FileItemStore>(
            SafeFiles::openAbsoluteDirectory(supportRoot_, SafeFiles::MissingFolders::create));
    }
    // Rewrites the item's bytes in place, as a damaged disk or a careless editor would.
    void damage(ItemStore&, std::string_view service, std::string_view account) {
        // Spells out the layout the file store uses on disk: its folder under the support root,
        // then one folder per service and one file per account, both named in hex. Account "A" is
        // the file "41". If the store's naming changes, this has to follow, or the write misses
        // the item and the damage tests fail.
        const std::string keychain = supportRoot_ + "/" + std::string(FileItemStore::folderName);
        // Mode 0600 keeps the file private to its owner, so the content alone makes the item
        // malformed, not permissions that the store would refuse as well.
        testing::writeFile(keychain + "/" + lowerHex(service) + "/" + lowerHex(account), "not an item at all", 0600);
    }

private:
    // Must stay above supportRoot_: members are initialised in the order they are declared, and
    // the path is built from this directory.
    testing::TempDirectory temp_;
    const std::string supportRoot_ = temp_ / "support";
};

class MemoryStoreMaker {
public:
    std::unique_ptr<ItemStore> make() { return std::make_unique<testing::InMemoryItemStore>(); }
    void damage(ItemStore& store, std::string_view service, std::string_view account) {
        // The cast holds because the fixture only passes a store that this maker's own make()
        // returned.
        static_cast<testing::InMemoryItemStore&>(store).markMalformed(service, account);
    }
};

// Instantiated once per maker. The test framework builds a new fixture for every test, so each one
// starts with its own maker and its own store, and nothing carries over between tests.
template <class Maker>
class ItemStoreContract : public ::testing::Test {
protected:
    ItemStore& store() { return *store_; }
    void damage(std::string_view service, std::string_view account) { maker_.damage(*store_, service, account); }

    // Must stay above store_, whose initialiser calls make() on it. Destruction runs the other way
    // round, so the store is gone before the maker removes the temporary directory beneath it.
    Maker maker_;
    std::unique_ptr<ItemStore> store_ = maker_.make();
};

// Puts a readable word into the test names, as in ItemStoreContract/File.AddNeverOverwrites, where
// the framework would otherwise print an index.
class StoreNames {
public:
    template <class T>
    static std::string GetName(int) {
        // Every type but FileStoreMaker is called InMemory, so a third maker in Stores needs a
        // case of its own here.
        return std::is_same_v<T, FileStoreMaker> ? "File" : "InMemory";
    }
};

using Stores = ::testing::Types<FileStoreMaker, MemoryStoreMaker>;
TYPED_TEST_SUITE(ItemStoreContract, Stores, StoreNames);

constexpr std::string_view kService = "com.hushwarden.Hushwarden.environment-secret";
// A second service lets the tests show that an account name belongs to one service: the same
// account under the other is a separate item.
constexpr std::string_view kOtherService = "com.hushwarden.Hushwarden.secret-catalog";
// 512 KiB, more than any item that is read back with it here, so those reads return the data
// whole.
constexpr std::size_t kCap = 524288;

TYPED_TEST(ItemStoreContract, AddNeverOverwrites) {
    ASSERT_EQ(this->store().add(kService, "A", "first", kWhenUnlocked, bytesOf("one")), KeychainStatus::success);
    // Label and data both differ from the first add, so the read below would show a store that
    // refused the call but had already replaced either of them.
    EXPECT_EQ(this->store().add(kService, "A", "second", kWhenUnlocked, bytesOf("two")),
              KeychainStatus::duplicateItem);

    const ItemCopyResult read = this->store().copy(kService, "A", kCap);
    ASSERT_EQ(read.status, KeychainStatus::success);
    ASSERT_TRUE(read.item);
    EXPECT_EQ(read.item->label, "first");
    EXPECT_EQ(textOf(read.item->data), "one");
}

TYPED_TEST(ItemStoreContract, UpdateNeverAdds) {
    EXPECT_EQ(this->store().update(kService, "A", "label", bytesOf("x")), KeychainStatus::itemNotFound);
    // The status of a refused update does not prove that nothing was created, so the store is
    // asked again.
    EXPECT_EQ(this->store().copy(kService, "A", kCap).status, KeychainStatus::itemNotFound);

    ASSERT_EQ(this->store().add(kService, "A", "old", kWhenUnlocked, bytesOf("1")), KeychainStatus::success);
    // Same account, other service: a different item, still missing.
    EXPECT_EQ(this->store().update(kOtherService, "A", "label", bytesOf("x")), KeychainStatus::itemNotFound);
    EXPECT_EQ(this->store().copy(kOtherService, "A", kCap).status, KeychainStatus::itemNotFound);

    // The new data is longer than the old, so a store that kept the old length would return "2"
    // and not "22".
    ASSERT_EQ(this->store().update(kService, "A", "new", bytesOf("22")), KeychainStatus::success);
    const ItemCopyResult read = this->store().copy(kService, "A", kCap);
    ASSERT_TRUE(read.item);
    EXPECT_EQ(read.item->label, "new");
    // update takes no accessibility, so this value can only come from the item as it was added.
    EXPECT_EQ(read.item->accessibility, kWhenUnlocked);
    EXPECT_EQ(textOf(read.item->data), "22");

    // The update that a later write makes durable answers and reads the same way.
    EXPECT_EQ(this->store().updateUntilNextWrite(kService, "B", "label", bytesOf("x")), KeychainStatus::itemNotFound);
    EXPECT_EQ(this->store().copy(kService, "B", kCap).status, KeychainStatus::itemNotFound);
    // Account "A" still holds "22" from the update above, so this also shows the two kinds of
    // update following one another on one item.
    ASSERT_EQ(this->store().updateUntilNextWrite(kService, "A", "newer", bytesOf("333")), KeychainStatus::success);
    const ItemCopyResult reread = this->store().copy(kService, "A", kCap);
    ASSERT_TRUE(reread.item);
    EXPECT_EQ(reread.item->label, "newer");
    EXPECT_EQ(reread.item->accessibility, kWhenUnlocked);
    EXPECT_EQ(textOf(reread.item->data), "333");
}

TYPED_TEST(ItemStoreContract, MissingItemsAnswerNotFound) {
    const ItemCopyResult missing = this->store().copy(kService, "A", kCap);
    EXPECT_EQ(missing.status, KeychainStatus::itemNotFound);
    EXPECT_FALSE(missing.item);
    EXPECT_EQ(this->store().remove(kService, "A"), KeychainStatus::itemNotFound);

    ASSERT_EQ(this->store().add(kService, "A", "l", kWhenUnlocked, bytesOf("v")), KeychainStatus::success);
    EXPECT_EQ(this->store().remove(kService, "A"), KeychainStatus::success);
    EXPECT_EQ(this->store().copy(kService, "A", kCap).status, KeychainStatus::itemNotFound);
    // The second remove must tell that the item was already gone. ItemStoreReads::removeIfPresent
    // relies on this status to turn it into success.
    EXPECT_EQ(this->store().remove(kService, "A"), KeychainStatus::itemNotFound);
    // A removed item leaves nothing that blocks a new one under the same name.
    EXPECT_EQ(this->store().add(kService, "A", "l", kWhenUnlocked, bytesOf("w")), KeychainStatus::success);
}

// One item to add and read back; what names the row in a failure message.
struct RoundTripCase {
    const char* what;
    std::string service;
    std::string account;
    std::string label;
    std::string data;
};

TYPED_TEST(ItemStoreContract, KeepsLabelAndDataExactly) {
    // All rows go into one store and none is removed, so each needs its own pair of service and
    // account, or its add would answer duplicateItem. The strings with NUL bytes are built with an
    // explicit length, since a plain literal would end at the first NUL. The longest names are 127
    // bytes, which lowerHex turns into 254 digits, just under the 255 that file systems commonly
    // allow for a name.
    const std::vector<RoundTripCase> cases{
        {"empty data", std::string(kService), "3F2504E0-4F89-11D3-9A0C-0305E82C3301", "API_TOKEN", ""},
        {"binary data", std::string(kService), "binary", "BIN", std::string("\0\xff\x01\n\0", 5)},
        {"empty label", std::string(kService), "unlabelled", "", "v"},
        {"text label", std::string(kService), "text", "Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac", "v"},
        {"path-like names", "../Keychain/x", "..", "l", "v"},
        {"slash and NUL in names", std::string("a/b\0c", 5), std::string("/\0", 2), "l", "v"},
        {"longest names", std::string(ItemStore::kMaxNameBytes, 's'), std::string(ItemStore::kMaxNameBytes, 'a'),
         std::string(ItemStore::kMaxLabelBytes, 'L'), patternOf(70000)},
    };
    for (const RoundTripCase& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(this->store().add(c.service, c.account, c.label, kWhenUnlocked, bytesOf(c.data)),
                  KeychainStatus::success);
        const ItemCopyResult read = this->store().copy(c.service, c.account, kCap);
        ASSERT_EQ(read.status, KeychainStatus::success);
        ASSERT_TRUE(read.item);
        EXPECT_EQ(read.item->label, c.label);
        EXPECT_EQ(read.item->accessibility, kWhenUnlocked);
        EXPECT_EQ(textOf(read.item->data), c.data);
    }
    // Names are bytes: no case or path folding joined two of them.
    EXPECT_EQ(this->store().copy("../Keychain/X", "..", kCap).status, KeychainStatus::itemNotFound);
}

TYPED_TEST(ItemStoreContract, RefusesInvalidArgumentsAndStoresNothing) {
    // One past each limit, 128 and 4097 bytes. The longest names row in KeepsLabelAndDataExactly
    // covers the limits themselves, so together they pin the boundary from both sides.
    const std::string longName(ItemStore::kMaxNameBytes + 1, 'n');
    const std::string longLabel(ItemStore::kMaxLabelBytes + 1, 'L');
    struct Key {
        std::string service;
        std::string account;
    };
    // Each row breaks one argument and leaves the other valid, so a store that checked only the
    // service or only the account would fail two of the four.
    for (const Key& key : {Key{"", "A"}, Key{std::string(kService), ""}, Key{longName, "A"},
                           Key{std::string(kService), longName}}) {
        SCOPED_TRACE(key.service.size());
        SCOPED_TRACE(key.account.size());
        EXPECT_EQ(this->store().add(key.service, key.account, "l", kWhenUnlocked, bytesOf("v")),
                  KeychainStatus::invalidParameter);
        EXPECT_EQ(this->store().update(key.service, key.account, "l", bytesOf("v")), KeychainStatus::invalidParameter);
        EXPECT_EQ(this->store().copy(key.service, key.account, kCap).status, KeychainStatus::invalidParameter);
        EXPECT_EQ(this->store().remove(key.service, key.account), KeychainStatus::invalidParameter);
    }
    EXPECT_EQ(this->store().copyAll("", 10, kCap).status, KeychainStatus::invalidParameter);
    EXPECT_EQ(this->store().copyAll(longName, 10, kCap).status, KeychainStatus::invalidParameter);
    EXPECT_EQ(this->store().add(kService, "A", longLabel, kWhenUnlocked, bytesOf("v")),
              KeychainStatus::invalidParameter);
    // 7 is not an enumerator, but the enumeration has a fixed underlying type, so the cast is well
    // defined and the store really receives the value.
    EXPECT_EQ(this->store().add(kService, "A", "l", static_cast<ItemAccessibility>(7), bytesOf("v")),
              KeychainStatus::invalidParameter);
    // itemNotFound for the whole service shows that none of the refused adds left an item behind.
    EXPECT_EQ(this->store().copyAll(kService, 10, kCap).status, KeychainStatus::itemNotFound);

    ASSERT_EQ(this->store().add(kService, "A", "l", kWhenUnlocked, bytesOf("v")), KeychainStatus::success);
    EXPECT_EQ(this->store().update(kService, "A", longLabel, bytesOf("w")), KeychainStatus::invalidParameter);
    // The refused update must leave the old data in place, not only answer with an error.
    EXPECT_EQ(textOf(this->store().copy(kService, "A", kCap).item->data), "v");
}

TYPED_TEST(ItemStoreContract, CopyAllStopsOnePastEachLimit) {
    // The lengths are 1, 10 and 20 bytes, so that a cap of 10 further down falls exactly on the
    // second and cuts only the third.
    for (const auto& [account, data] : {std::pair{"a", "1"}, std::pair{"b", "0123456789"},
                                        std::pair{"c", "0123456789abcdefghij"}}) {
        ASSERT_EQ(this->store().add(kService, account, "l", kWhenUnlocked, bytesOf(data)), KeychainStatus::success);
    }
    // Uses account "a" again under another service; its data must not turn up in any listing of
    // kService.
    ASSERT_EQ(this->store().add(kOtherService, "a", "l", kWhenUnlocked, bytesOf("elsewhere")),
              KeychainStatus::success);

    const ItemListResult all = this->store().copyAll(kService, 10, kCap);
    ASSERT_EQ(all.status, KeychainStatus::success);
    // Sorted as text, not by account: "0123456789" is a prefix of the longer string and so comes
    // first, and "1" comes last.
    EXPECT_THAT(sortedTexts(all.items), ElementsAre("0123456789", "0123456789abcdefghij", "1"));
    // Each item comes with the account it is stored under.
    ASSERT_EQ(all.accounts.size(), all.items.size());
    // The order of a listing is unspecified, but accounts[i] must belong to items[i]. Joining each
    // pair before an unordered comparison checks the pairing without fixing the order.
    std::vector<std::string> pairs;
    for (std::size_t i = 0; i < all.items.size(); ++i) pairs.push_back(all.accounts[i] + "=" + textOf(all.items[i]));
    EXPECT_THAT(pairs, UnorderedElementsAre("a=1", "b=0123456789", "c=0123456789abcdefghij"));

    struct CountCase {
        std::size_t maxItems;
        std::size_t expected;
    };
    // Three items are stored, so the answer has the smaller of 3 and maxItems + 1: a limit of 2
    // gives 3, which exceeds the limit and tells the caller there are too many, while a limit of 3
    // also gives 3 and is complete. The status is success either way, so only the count tells them
    // apart.
    for (const CountCase c : {CountCase{3, 3}, CountCase{2, 3}, CountCase{1, 2}, CountCase{0, 1}}) {
        SCOPED_TRACE(c.maxItems);
        const ItemListResult limited = this->store().copyAll(kService, c.maxItems, kCap);
        EXPECT_EQ(limited.status, KeychainStatus::success);
        EXPECT_EQ(limited.items.size(), c.expected);
    }

    // Over the per-item cap: cap + 1 bytes, the rest never read.
    const ItemListResult capped = this->store().copyAll(kService, 10, 10);
    // The 10-byte item fits the cap and comes whole. The 20-byte one is cut to 11 bytes, ending in
    // "a", and that extra byte is what marks it as too large.
    EXPECT_THAT(sortedTexts(capped.items), ElementsAre("0123456789", "0123456789a", "1"));

    const ItemListResult none = this->store().copyAll("com.hushwarden.Hushwarden.nothing", 10, kCap);
    EXPECT_EQ(none.status, KeychainStatus::itemNotFound);
    EXPECT_TRUE(none.items.empty());
    for (const char* account : {"a", "b", "c"}) ASSERT_EQ(this->store().remove(kService, account), 0);
    // The other service still holds its item, so the answer depends on this service alone, and a
    // service emptied by removes looks the same as one never used.
    EXPECT_EQ(this->store().copyAll(kService, 10, kCap).status, KeychainStatus::itemNotFound);
}

TYPED_TEST(ItemStoreContract, ReadsStopOnePastTheCap) {
    // 1048576 bytes, twice the cap used in the first row below.
    const std::string large = patternOf(1024 * 1024);
    ASSERT_EQ(this->store().add(kService, "large", "l", kWhenUnlocked, bytesOf(large)), KeychainStatus::success);
    ASSERT_EQ(this->store().add(kService, "empty", "l", kWhenUnlocked, {}), KeychainStatus::success);

    struct CapCase {
        std::string_view account;
        std::size_t cap;
        std::size_t expected;
    };
    // The expected size is the smaller of the item's size and cap + 1. A cap equal to the size
    // returns everything and fits; a cap one lower returns the same bytes, yet their count is now
    // over the cap, so the caller still sees an oversized item. A cap of 0 gives one byte, or none
    // when the item is empty.
    for (const CapCase c : {CapCase{"large", 524288, 524289}, CapCase{"large", large.size(), large.size()},
                            CapCase{"large", large.size() - 1, large.size()}, CapCase{"large", 0, 1},
                            CapCase{"empty", 0, 0}}) {
        SCOPED_TRACE(c.cap);
        const ItemCopyResult read = this->store().copy(kService, c.account, c.cap);
        ASSERT_EQ(read.status, KeychainStatus::success);
        ASSERT_TRUE(read.item);
        // Comparing the text and not just its size shows that the bytes kept are the first ones.
        // For the empty item the expected size is 0, so substr yields an empty string.
        EXPECT_EQ(textOf(read.item->data), large.substr(0, c.expected));
    }
    const ItemListResult all = this->store().copyAll(kService, 10, 524288);
    ASSERT_EQ(all.status, KeychainStatus::success);
    std::vector<std::size_t> sizes;
    for (const SecretBytes& item : all.items) sizes.push_back(item.size());
    EXPECT_THAT(sizes, ::testing::UnorderedElementsAre(0U, 524289U));
}

// A held item answers as copy does, and is never unchanged once its own data changed or
// it went.
TYPED_TEST(ItemStoreContract, AHeldItemAnswersAsCopyAndSeesItsOwnChange) {
    EXPECT_EQ(this->store().holdItem(kService, "A", kCap).copy.status, KeychainStatus::itemNotFound);
    ASSERT_EQ(this->store().add(kService, "A", "label", kWhenUnlocked, bytesOf("one")), KeychainStatus::success);
    // The order matters: the first pass updates the item and leaves it stored for the second,
    // which removes it. The other way round, the second pass would find nothing to hold.
    for (const bool removed : {false, true}) {
        HeldItem held = this->store().holdItem(kService, "A", kCap);
        ASSERT_EQ(held.copy.status, KeychainStatus::success);
        ASSERT_TRUE(held.copy.item && held.held);
        EXPECT_EQ(held.copy.item->label, "label");
        // Without this check, a store that always answered false would pass the one after the
        // change.
        EXPECT_TRUE(held.held->unchanged());
        if (removed) {
            ASSERT_EQ(this->store().remove(kService, "A"), KeychainStatus::success);
        } else {
            // Checked in the first pass only, since by the second the data is "uno".
            EXPECT_EQ(textOf(held.copy.item->data), "one");
            ASSERT_EQ(this->store().update(kService, "A", "label", bytesOf("uno")), KeychainStatus::success);
        }
        EXPECT_FALSE(held.held->unchanged());
    }

    // Within the cap as copy reads it: one byte past it, for the caller to refuse.
    ASSERT_EQ(this->store().add(kService, "big", "label", kWhenUnlocked, std::vector<unsigned char>(9, 'x')),
              KeychainStatus::success);
    // Nine bytes are stored and the cap is 4, so 4 + 1 = 5 come back.
    EXPECT_EQ(this->store().holdItem(kService, "big", 4).copy.item->data.size(), 5U);
    ASSERT_EQ(this->store().add(kService, "B", "label", kWhenUnlocked, bytesOf("two")), KeychainStatus::success);
    this->damage(kService, "B");
    EXPECT_EQ(this->store().holdItem(kService, "B", kCap).copy.status, KeychainStatus::malformedItem);
}

TYPED_TEST(ItemStoreContract, DamagedItemIsNeverTakenForAbsent) {
    ASSERT_EQ(this->store().add(kService, "A", "l", kWhenUnlocked, bytesOf("v")), KeychainStatus::success);
    this->damage(kService, "A");
    EXPECT_EQ(this->store().copy(kService, "A", kCap).status, KeychainStatus::malformedItem);
    // One damaged item fails the whole listing; leaving it out quietly would make it look absent.
    EXPECT_EQ(this->store().copyAll(kService, 10, kCap).status, KeychainStatus::malformedItem);
    // The name is taken, but the answer is not duplicateItem, so a caller cannot mistake the
    // damaged item for a usable one.
    EXPECT_EQ(this->store().add(kService, "A", "l", kWhenUnlocked, bytesOf("w")), KeychainStatus::malformedItem);
    EXPECT_EQ(this->store().update(kService, "A", "l", bytesOf("w")), KeychainStatus::malformedItem);
    EXPECT_EQ(this->store().remove(kService, "A"), KeychainStatus::malformedItem);
    // Still malformed after the add, the update and the remove: none of them replaced or deleted
    // the item.
    EXPECT_EQ(this->store().copy(kService, "A", kCap).status, KeychainStatus::malformedItem);
}

// Overlapping calls from many threads: every call sees whole items, and of many racing
// adds of one name exactly one wins.
TYPED_TEST(ItemStoreContract, ConcurrentCallsStayConsistent) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    // The threads only count into these two atomics; the totals are checked once all of them have
    // been joined.
    std::atomic<int> sharedAdds{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Locals are captured by reference, which holds because the threads are joined before the
        // test returns. t is copied, since the loop goes on changing it.
        threads.emplace_back([&, t] {
            const std::string account = "thread-" + std::to_string(t);
            // The item "shared" is never removed, so exactly one of the eight adds can succeed.
            // Its data is the winner's account name, which starts with "thread-" as the listing
            // check below requires of every item.
            if (this->store().add(kService, "shared", "l", kWhenUnlocked, bytesOf(account)) ==
                KeychainStatus::success) {
                ++sharedAdds;
            }
            for (int round = 0; round < kRounds; ++round) {
                const std::string value = account + "-" + std::to_string(round);
                // Each round adds the thread's own account and removes it at the end, so an add
                // that succeeds also shows that the previous round's remove took effect. Once ok
                // is false, the later writes of that round are skipped.
                bool ok = this->store().add(kService, account, "l", kWhenUnlocked, bytesOf(value)) == 0;
                ok = ok && this->store().update(kService, account, "m", bytesOf(value + "!")) == 0;
                const ItemCopyResult read = this->store().copy(kService, account, kCap);
                ok = ok && read.item && textOf(read.item->data) == value + "!";
                // Other threads' items come and go; a listing still sees only whole items.
                const ItemListResult all = this->store().copyAll(kService, 100, kCap);
                // itemNotFound would be wrong here even if every other thread had just removed its
                // item: this thread's add of "shared" has returned, so that item exists. At most 9
                // items exist at once, well under the limit of 100.
                ok = ok && all.status == KeychainStatus::success;
                for (const SecretBytes& item : all.items) ok = ok && textOf(item).starts_with("thread-");
                ok = ok && this->store().remove(kService, account) == 0;
                if (!ok) ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(sharedAdds.load(), 1);
}

}  // namespace
}  // namespace hushwarden
