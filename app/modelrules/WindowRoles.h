#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hushwarden {

// The two windows the application brings forward on request.
enum class AppWindowRole { management, settings };

std::string_view rawValue(AppWindowRole role) noexcept;
// Exactly "management" or "settings"; any other text (other letter case included) gives nothing.
std::optional<AppWindowRole> appWindowRoleFromRawValue(std::string_view raw) noexcept;
// "com.hushwarden.window." followed by the raw value.
std::string windowIdentifier(AppWindowRole role);

// One open window as the focus rule sees it.
struct AppWindowFocusCandidate {
    std::optional<std::string> identifier;
    bool canBecomeKey = false;
    bool isVisible = false;
    bool isSheet = false;

    friend bool operator==(const AppWindowFocusCandidate&, const AppWindowFocusCandidate&) = default;
};

class AppWindowFocusPolicy final {
public:
    AppWindowFocusPolicy() = delete;
    // The first visible, non-sheet window of the role that can become key.
    static std::optional<std::size_t> candidateIndex(AppWindowRole role,
                                                     const std::vector<AppWindowFocusCandidate>& candidates);
};

// Lets a newer focus request cancel the delayed retries of an older one.
struct AppWindowFocusRequestGeneration {
    std::uint64_t current = 0;

    // Wraps to 0 after the largest value instead of failing.
    std::uint64_t next() noexcept { return ++current; }
    [[nodiscard]] bool isCurrent(std::uint64_t generation) const noexcept { return generation == current; }
};

}  // namespace hushwarden
