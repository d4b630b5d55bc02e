/*
 * Keeps string preferences in a public map, so a test can seed values before the code under test
 * reads them and inspect what it wrote.
 */
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/services/AppAppearance.h"

namespace hushwarden::testing {

// Appearance preferences kept in memory, for tests and benchmarks.
class MapPreferences final : public AppearancePreferences {
public:
    [[nodiscard]] std::optional<std::string> string(std::string_view key) const override {
        const auto found = values.find(std::string(key));
        // A missing key reads as nothing, while a stored empty string comes back as a present
        // value.
        return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    void setString(std::string_view key, std::string_view value) override { values[std::string(key)] = value; }
    std::map<std::string, std::string> values;
};

}  // namespace hushwarden::testing
