#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/ports/UserPreferences.h"

class QSettings;

namespace hushwarden {

// The user's preferences on disk through QSettings (the application passes its own
// settings object; tests pass one on a temporary file). A stored value of another type
// reads as absent rather than being converted.
class QSettingsPreferences final : public UserPreferences {
public:
    // The settings object must outlive this.
    explicit QSettingsPreferences(QSettings& settings) noexcept : settings_(settings) {}

    [[nodiscard]] std::optional<long long> integer(std::string_view key) const override;
    [[nodiscard]] std::optional<bool> boolean(std::string_view key) const override;
    [[nodiscard]] std::optional<std::string> string(std::string_view key) const override;
    void setInteger(std::string_view key, long long value) override;
    void setBoolean(std::string_view key, bool value) override;
    void setString(std::string_view key, std::string_view value) override;

private:
    QSettings& settings_;
};

}  // namespace hushwarden
