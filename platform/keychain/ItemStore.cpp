/*
 * Gives a store a way to hold what it read: holdItem and holdAll read once and, on success, attach
 * an object that keeps its own copy of the data and later reads again through the same store to
 * compare. That object keeps a reference to the store, so the store must outlive it. The name,
 * label and accessibility checks at the end are rules that store implementations share for judging
 * arguments.
 */
#include "platform/keychain/ItemStore.h"

#include <algorithm>
#include <utility>

namespace hushwarden {

namespace {

// What a store without descriptors can do: read everything again and compare.
class RereadItems final : public HeldItems {
public:
    RereadItems(ItemStore& store, std::string_view service, std::size_t maxItems, std::size_t perItemCap,
                const ItemListResult& seen)
        : store_(store), service_(service), maxItems_(maxItems), perItemCap_(perItemCap), seen_(byAccount(seen)) {}

    bool unchanged() override {
        // Uses the limits of the first read, so both sides are cut in the same way; whatever the
        // store leaves out under them is not compared. A failed read counts as changed.
        const ItemListResult now = store_.copyAll(service_, maxItems_, perItemCap_);
        return now.status == KeychainStatus::success && byAccount(now) == seen_;
    }

private:
    // The data may be secret: kept as SecretBytes, wiped with this object.
    using Seen = std::vector<std::pair<std::string, SecretBytes>>;

    static Seen byAccount(const ItemListResult& list) {
        Seen seen;
        for (std::size_t i = 0; i < list.items.size() && i < list.accounts.size(); ++i) {
            seen.emplace_back(list.accounts[i], SecretBytes::copyOf(list.items[i].expose()));
        }
        // Sorted so that the same items returned in another order still compare equal.
        std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return seen;
    }

    ItemStore& store_;
    std::string service_;
    std::size_t maxItems_;
    std::size_t perItemCap_;
    Seen seen_;
};

// The same for one item.
class RereadItem final : public HeldItems {
public:
    RereadItem(ItemStore& store, std::string_view service, std::string_view account, std::size_t cap,
               const StoredItem& seen)
        : store_(store),
          service_(service),
          account_(account),
          cap_(cap),
          seen_(SecretBytes::copyOf(seen.data.expose())) {}

    bool unchanged() override {
        const ItemCopyResult now = store_.copy(service_, account_, cap_);
        // Only the data is compared, so a change of label alone still counts as unchanged.
        return now.status == KeychainStatus::success && now.item && now.item->data == seen_;
    }

private:
    ItemStore& store_;
    std::string service_;
    std::string account_;
    std::size_t cap_;
    SecretBytes seen_;
};

}  // namespace

HeldItem ItemStore::holdItem(std::string_view service, std::string_view account, std::size_t cap) {
    HeldItem result{copy(service, account, cap), nullptr};
    // held stays null after a failed read, so callers have to check the status before using it.
    if (result.copy.status == KeychainStatus::success && result.copy.item) {
        result.held = std::make_unique<RereadItem>(*this, service, account, cap, *result.copy.item);
    }
    return result;
}

HeldItemList ItemStore::holdAll(std::string_view service, std::size_t maxItems, std::size_t perItemCap) {
    HeldItemList result{copyAll(service, maxItems, perItemCap), nullptr};
    if (result.list.status == KeychainStatus::success) {
        result.held = std::make_unique<RereadItems>(*this, service, maxItems, perItemCap, result.list);
    }
    return result;
}

// The length is in bytes, not characters, and the limit itself is allowed.
bool ItemStore::validName(std::string_view serviceOrAccount) noexcept {
    // The file store spells a name as hex in one path component: 2 * 127 bytes still
    // fits NAME_MAX, and every store refuses the same names so callers see one rule.
    return !serviceOrAccount.empty() && serviceOrAccount.size() <= kMaxNameBytes;
}

// Unlike a name, a label may be empty.
bool ItemStore::validLabel(std::string_view label) noexcept { return label.size() <= kMaxLabelBytes; }

// Refuses any other value, including one cast from an integer.
bool ItemStore::validAccessibility(ItemAccessibility accessibility) noexcept {
    return accessibility == ItemAccessibility::whenUnlockedThisDeviceOnly;
}

}  // namespace hushwarden
