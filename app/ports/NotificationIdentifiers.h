#pragma once

#include <string_view>

// Identifier prefixes of the application's notifications: the application routes a click
// on a release notice to the activity page and any other to the variables page.
namespace hushwarden::NotificationIdentifiers {
inline constexpr std::string_view releaseWhileUnlockedPrefix = "com.hushwarden.Hushwarden.release.while-unlocked.";
inline constexpr std::string_view expirationPrefix = "com.hushwarden.Hushwarden.expiration.";
}  // namespace hushwarden::NotificationIdentifiers
