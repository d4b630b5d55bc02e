#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace hushwarden {

// The item services whose items hold the representations of keys wrapped under the
// device key: the secret store's master, while-unlocked and catalog signing keys, and the
// activity log's keys. While any of them exists, a missing device key is one that keys
// depend on and is never replaced by a new one; the components that own each service
// check that it is listed here.
inline constexpr std::array<std::string_view, 3> deviceKeyItemServices{
    "com.hushwarden.Hushwarden.master-key",
    "com.hushwarden.Hushwarden.secret-catalog-key",
    "com.hushwarden.Hushwarden.audit-keys",
};

[[nodiscard]] constexpr bool holdsDeviceKeyItems(std::string_view service) noexcept {
    return std::find(deviceKeyItemServices.begin(), deviceKeyItemServices.end(), service) !=
           deviceKeyItemServices.end();
}

}  // namespace hushwarden
