#pragma once

#include <span>
#include <string>
#include <string_view>

namespace hushwarden::testing {

// The bytes of a text, viewed in place: the text must outlive the span.
inline std::span<const unsigned char> bytesOf(std::string_view text) noexcept {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// A copy of bytes as text, for comparing with literals and printing in failures.
inline std::string textOf(std::span<const unsigned char> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Names the instances of a table of cases after their `label` member:
//   INSTANTIATE_TEST_SUITE_P(Cases, Fixture, ::testing::Values(...), testing::byLabel);
inline constexpr auto byLabel = [](const auto& info) { return std::string(info.param.label); };

}  // namespace hushwarden::testing
