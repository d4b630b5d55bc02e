#pragma once

#include <compare>

namespace hushwarden {

// An instant, held as seconds (with fraction) since 2001-01-01 00:00:00 UTC: the form
// stored dates take in the store's JSON.
class Date {
public:
    static constexpr double secondsFrom1970To2001 = 978307200.0;

    constexpr Date() noexcept = default;
    constexpr explicit Date(double secondsSince2001) noexcept : seconds_(secondsSince2001) {}
    static constexpr Date fromSecondsSince1970(double seconds) noexcept { return Date(seconds - secondsFrom1970To2001); }
    static Date now() noexcept;

    [[nodiscard]] constexpr double secondsSince2001() const noexcept { return seconds_; }
    [[nodiscard]] constexpr double secondsSince1970() const noexcept { return seconds_ + secondsFrom1970To2001; }
    [[nodiscard]] constexpr Date addingSeconds(double seconds) const noexcept { return Date(seconds_ + seconds); }

    // Two dates are equal when they denote the same instant.
    friend constexpr auto operator<=>(const Date&, const Date&) noexcept = default;

private:
    double seconds_ = 0;
};

}  // namespace hushwarden
