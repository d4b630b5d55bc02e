#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/keychain/ItemStore.h"

namespace hushwarden::testing {

// Test-only (library hw_keychain_testing): an item store in memory with the same answers
// as FileItemStore, and seams to break it on purpose, so a test can sweep every crash
// point of a commit and then check what the reopened store verifies.
//
// Counting. Every call of the ItemStore interface is a call (add, update, copy, copyAll,
// remove, whatever its outcome, invalid arguments included); add, update and remove are
// also writes once they get past an injected call failure and the argument checks,
// whatever they then answer (a duplicate add is a write). The test seams below are not
// calls and ignore every fault.
//
// Faults, each counted from the moment it is armed:
// - failCall(n, status): the n-th call from now (1 = the next) answers status and
//   changes nothing; reads return no data. One shot.
// - stopAfterWrites(n): the next n writes behave normally; from the one after, the
//   store has "crashed": every write answers ioFailure and changes nothing, while reads
//   still answer from what was written. reopen() ends the crash, like starting the
//   process again over the same items.
// - updateUntilNextWrite is a write like update, but as a crash may undo it: reopen()
//   brings back the data it replaced unless a later add, update or remove of the same
//   item answered success before, so a sweep sees the worst a power loss could leave.
// A call failure takes precedence over the crash for the call it names.
class InMemoryItemStore final : public ItemStore {
public:
    struct ItemKey {
        std::string service;
        std::string account;
        friend auto operator<=>(const ItemKey&, const ItemKey&) = default;
    };

    InMemoryItemStore() = default;

    [[nodiscard]] std::int32_t add(std::string_view service, std::string_view account, std::string_view label,
                                   ItemAccessibility accessibility, std::span<const unsigned char> data) override;
    [[nodiscard]] std::int32_t update(std::string_view service, std::string_view account, std::string_view label,
                                      std::span<const unsigned char> data) override;
    [[nodiscard]] std::int32_t updateUntilNextWrite(std::string_view service, std::string_view account,
                                                    std::string_view label,
                                                    std::span<const unsigned char> data) override;
    [[nodiscard]] ItemCopyResult copy(std::string_view service, std::string_view account, std::size_t cap) override;
    [[nodiscard]] ItemListResult copyAll(std::string_view service, std::size_t maxItems,
                                         std::size_t perItemCap) override;
    [[nodiscard]] std::int32_t remove(std::string_view service, std::string_view account) override;

    void failCall(std::size_t n, std::int32_t status);
    void stopAfterWrites(std::size_t n);
    // Ends a crash and disarms both faults; the items stay as they are, except that
    // updates not yet made durable are undone.
    void reopen();
    [[nodiscard]] bool crashed() const;
    // Since construction, so a test can tell how many calls a commit made and stop its
    // sweep there.
    [[nodiscard]] std::size_t callCount() const;
    [[nodiscard]] std::size_t writeCount() const;

    // Tampering, as an attacker or a damaged disk would: none of these is a call.
    [[nodiscard]] std::vector<ItemKey> items() const;
    [[nodiscard]] std::optional<SecretBytes> rawData(std::string_view service, std::string_view account) const;
    [[nodiscard]] std::optional<std::string> rawLabel(std::string_view service, std::string_view account) const;
    // Replaces the bytes of an item, or plants a new one (empty label, the one
    // accessibility) behind the store's back.
    void setRawData(std::string_view service, std::string_view account, std::span<const unsigned char> data);
    void eraseRaw(std::string_view service, std::string_view account);
    // From now on the item answers malformedItem to every call, as a damaged or planted
    // file does in the file store; setRawData or eraseRaw heal it.
    void markMalformed(std::string_view service, std::string_view account);

private:
    struct Entry {
        std::string label;
        ItemAccessibility accessibility = ItemAccessibility::whenUnlockedThisDeviceOnly;
        SecretBytes data;
        bool malformed = false;
    };

    // Counts the call and answers an injected status for it, if any. Called under mutex_.
    [[nodiscard]] std::optional<std::int32_t> beginCall();
    // Counts the write and answers ioFailure when the store has crashed. Called under mutex_.
    [[nodiscard]] std::optional<std::int32_t> beginWrite();
    // The update of an item, durable or until the next write; called under mutex_.
    [[nodiscard]] std::int32_t updateEntry(std::string_view service, std::string_view account, std::string_view label,
                                           std::span<const unsigned char> data, bool durable);

    mutable std::mutex mutex_;
    std::map<ItemKey, Entry> entries_;
    // What each item held before an update that is not durable yet.
    std::map<ItemKey, Entry> undurable_;
    std::size_t calls_ = 0;
    std::size_t writes_ = 0;
    std::optional<std::pair<std::size_t, std::int32_t>> failingCall_;  // absolute call number, status
    std::optional<std::size_t> lastWriteBeforeCrash_;                  // absolute write number
    bool crashed_ = false;
};

}  // namespace hushwarden::testing
