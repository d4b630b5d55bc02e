#include "platform/keychain/ItemStore.h"

namespace hushwarden {

bool ItemStore::validName(std::string_view serviceOrAccount) noexcept {
    // The file store spells a name as hex in one path component: 2 * 127 bytes still
    // fits NAME_MAX, and every store refuses the same names so callers see one rule.
    return !serviceOrAccount.empty() && serviceOrAccount.size() <= kMaxNameBytes;
}

bool ItemStore::validLabel(std::string_view label) noexcept { return label.size() <= kMaxLabelBytes; }

bool ItemStore::validAccessibility(ItemAccessibility accessibility) noexcept {
    return accessibility == ItemAccessibility::whenUnlockedThisDeviceOnly;
}

}  // namespace hushwarden
