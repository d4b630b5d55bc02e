#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hushwarden {

// A 128-bit identifier. Its text form is always upper case; parsing accepts either case.
class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr Uuid() noexcept = default;
    constexpr explicit Uuid(const Bytes& bytes) noexcept : bytes_(bytes) {}

    // A random version-4 identifier from the kernel's generator.
    static Uuid random();
    // The 36-character form 8-4-4-4-12 of hexadecimal digits; anything else gives nothing.
    static std::optional<Uuid> parse(std::string_view text) noexcept;

    [[nodiscard]] std::string uuidString() const;
    [[nodiscard]] const Bytes& bytes() const noexcept { return bytes_; }

    friend constexpr auto operator<=>(const Uuid&, const Uuid&) noexcept = default;

private:
    Bytes bytes_{};
};

}  // namespace hushwarden

template <>
struct std::hash<hushwarden::Uuid> {
    std::size_t operator()(const hushwarden::Uuid& id) const noexcept;
};
