#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keychain/ItemStore.h"
#include "tests/testkit/Bytes.h"

// Small helpers shared by the item store tests.
namespace hushwarden::testing {

inline std::string textOf(const SecretBytes& bytes) { return std::string(bytes.exposeText()); }

// copyAll promises no order: compare as sorted lists.
inline std::vector<std::string> sortedTexts(const std::vector<SecretBytes>& items) {
    std::vector<std::string> texts;
    for (const SecretBytes& item : items) texts.push_back(textOf(item));
    std::sort(texts.begin(), texts.end());
    return texts;
}

// A known, position-dependent pattern, so a prefix can be told from other bytes.
inline std::string patternOf(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return text;
}

constexpr auto kWhenUnlocked = ItemAccessibility::whenUnlockedThisDeviceOnly;

}  // namespace hushwarden::testing
