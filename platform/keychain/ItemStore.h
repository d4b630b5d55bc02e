#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/SecretBytes.h"

namespace hushwarden {

// The status numbers of the platform keychain, kept as they are: callers carry them in
// HushwardenError::keychain, and a user or a log that already knows -25300 keeps knowing it.
class KeychainStatus final {
public:
    KeychainStatus() = delete;

    static constexpr std::int32_t success = 0;
    // errSecIO: the item or its folder could not be read or written. A write that
    // reports it did not take place.
    static constexpr std::int32_t ioFailure = -36;
    // errSecParam: an empty or over-long service or account, or an over-long label.
    static constexpr std::int32_t invalidParameter = -50;
    static constexpr std::int32_t duplicateItem = -25299;
    static constexpr std::int32_t itemNotFound = -25300;
    static constexpr std::int32_t interactionNotAllowed = -25308;
    // errSecDecode: something sits under the item's name but cannot be trusted: a
    // foreign or damaged header, a link, another type, a file or folder someone else may
    // read or write, a second hard link, an extended ACL. Never reported as absent, so
    // tampering is seen and not silently replaced or forgotten.
    static constexpr std::int32_t malformedItem = -26275;
};

// When an item may be read. Only the one the system uses exists; the file store keeps
// it in the item's header so a later kind cannot be confused with it.
enum class ItemAccessibility : std::uint8_t {
    whenUnlockedThisDeviceOnly = 1,
};

// One item as read back. data holds at most cap + 1 bytes: exactly cap + 1 means the
// item is larger than the caller's cap, and the rest was never read.
struct StoredItem {
    std::string label;
    ItemAccessibility accessibility = ItemAccessibility::whenUnlockedThisDeviceOnly;
    SecretBytes data;
};

// item is present exactly when status is success.
struct ItemCopyResult {
    std::int32_t status = KeychainStatus::success;
    std::optional<StoredItem> item;
};

// items is empty unless status is success; a service without items answers
// itemNotFound, as the platform does. At most maxItems + 1 items, each at most
// perItemCap + 1 bytes, so a caller can tell "too many" and "too large" without the
// store reading everything. The order is unspecified. accounts[i] is the account that
// items[i] is stored under: a caller whose data names its own account compares the two,
// since the account is only a name that anyone who can write the store can change.
struct ItemListResult {
    std::int32_t status = KeychainStatus::success;
    std::vector<SecretBytes> items;
    std::vector<std::string> accounts;
};

// The items of one service as one read found them, kept so that a later look can tell
// whether they are still exactly the store's items without reading them again. Held only
// for as long as the caller needs the answer: a file store keeps descriptors open.
class HeldItems {
public:
    virtual ~HeldItems() = default;

    // True when the service holds exactly the items read, under the same accounts, none
    // changed, added or removed since. A look that fails answers false, as a change: the
    // caller reads afresh and reports what it finds. Throws nothing but memory exhaustion.
    [[nodiscard]] virtual bool unchanged() = 0;
};

// copyAll's answer and, when it succeeded, the items it came from, held.
struct HeldItemList {
    ItemListResult list;
    std::unique_ptr<HeldItems> held;
};

// copy's answer and, when it succeeded, the item it came from, held. Its unchanged() is
// about that one item: it is false once the item's data changed or the item went, and
// may also be false after a change beside it (a store that watches the item's folder as
// a whole), which only costs the caller a fresh read.
struct HeldItem {
    ItemCopyResult copy;
    std::unique_ptr<HeldItems> held;
};

// A store of generic-password items found by service and account, in place of the
// platform keychain. Every failure is a status, never an exception (only memory
// exhaustion throws). Each call is atomic for its item, and a write that answers success
// is durable and ordered before any later call (updateUntilNextWrite is durable only by
// the next write of its item): a catalog commit that writes the envelope, then the
// catalog, relies on a crash never keeping the second without the first. Calls from
// several threads of one process may overlap; across processes the caller holds its own
// file lock.
class ItemStore {
public:
    // A service or account is 1 to kMaxNameBytes bytes of any value, a label at most
    // kMaxLabelBytes, the accessibility one of the enumeration. Anything else answers
    // invalidParameter.
    static constexpr std::size_t kMaxNameBytes = 127;
    static constexpr std::size_t kMaxLabelBytes = 4096;

    virtual ~ItemStore() = default;

    // Adds a new item; duplicateItem when one exists, which is left untouched.
    [[nodiscard]] virtual std::int32_t add(std::string_view service, std::string_view account,
                                           std::string_view label, ItemAccessibility accessibility,
                                           std::span<const unsigned char> data) = 0;

    // Replaces the label and data of an existing item and keeps its accessibility;
    // itemNotFound when there is none. Never adds: an update that could create an item
    // would resurrect one that a concurrent delete just removed.
    [[nodiscard]] virtual std::int32_t update(std::string_view service, std::string_view account,
                                              std::string_view label, std::span<const unsigned char> data) = 0;

    // As update, for data that a later write of the same item will replace: atomic and
    // ordered after every earlier write, but durable only once a later update, add or
    // remove of this item answers success, so a crash before that may bring back the data
    // it replaced (whole, never torn). For a caller whose every state on the way is one a
    // crash may leave. A store without the distinction updates durably.
    [[nodiscard]] virtual std::int32_t updateUntilNextWrite(std::string_view service, std::string_view account,
                                                            std::string_view label,
                                                            std::span<const unsigned char> data) {
        return update(service, account, label, data);
    }

    // As update, for a caller that writes one item again and again and is its only writer
    // while it keeps the store open: the first write (and the next after any failure)
    // goes through update, which clears what killed writers left in the item's folder;
    // the writes between may skip that look. A store with no such leftovers updates.
    [[nodiscard]] virtual std::int32_t updateSkippingLeftovers(std::string_view service, std::string_view account,
                                                               std::string_view label,
                                                               std::span<const unsigned char> data) {
        return update(service, account, label, data);
    }

    // Removes what writers killed mid-write left in the service's folder, as the next add,
    // update or remove there does, for a caller that holds the lock every writer of the
    // service takes and may write nothing for a while. Best effort: nothing it cannot remove
    // fails anything. A store that keeps no such leftovers has nothing to do.
    virtual void clearLeftovers(std::string_view service) noexcept { (void)service; }

    // Reads one item, at most cap + 1 bytes of its data.
    [[nodiscard]] virtual ItemCopyResult copy(std::string_view service, std::string_view account,
                                              std::size_t cap) = 0;

    // Reads the data of every item of the service.
    [[nodiscard]] virtual ItemListResult copyAll(std::string_view service, std::size_t maxItems,
                                                 std::size_t perItemCap) = 0;

    // As copyAll, and when that answers success the items are held for unchanged(). A
    // store that keeps nothing open compares a later copyAll with this one, byte for byte.
    [[nodiscard]] virtual HeldItemList holdAll(std::string_view service, std::size_t maxItems, std::size_t perItemCap);
    // As copy, and when that answers success the item is held for unchanged(). A store
    // that keeps nothing open compares a later copy with this one, byte for byte.
    [[nodiscard]] virtual HeldItem holdItem(std::string_view service, std::string_view account, std::size_t cap);

    // Deletes one item; itemNotFound when it is already gone, which callers that only
    // need it gone count as success.
    [[nodiscard]] virtual std::int32_t remove(std::string_view service, std::string_view account) = 0;

    // The argument rules above, shared by every store so they answer alike.
    [[nodiscard]] static bool validName(std::string_view serviceOrAccount) noexcept;
    [[nodiscard]] static bool validLabel(std::string_view label) noexcept;
    [[nodiscard]] static bool validAccessibility(ItemAccessibility accessibility) noexcept;
};

}  // namespace hushwarden
