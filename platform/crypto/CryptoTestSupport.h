/*
 * Helpers shared by the crypto tests: they decode hex vectors into plain or secret bytes, join
 * byte strings, name parameterized cases and check which CryptoError a call throws.
 */
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/SecretBytes.h"
#include "platform/crypto/CryptoError.h"

namespace hushwarden::crypto_test {

// Published test vectors are written in hex; spaces are allowed for readability.
inline std::vector<unsigned char> bytes(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not a hex digit");
    };
    std::string digits;
    for (char c : hex) {
        if (c != ' ') digits.push_back(c);
    }
    // Counted after the spaces are gone, so "0a 1b" passes and "0a1" throws.
    if (digits.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits");
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        // The first digit is the high half: "a7" gives 10 * 16 + 7 = 167.
        out.push_back(static_cast<unsigned char>(nibble(digits[i]) * 16 + nibble(digits[i + 1])));
    }
    return out;
}

inline SecretBytes secret(std::string_view hex) { return SecretBytes::copyOf(bytes(hex)); }

// The first argument is taken by value, so the append leaves the caller's vector unchanged.
inline std::vector<unsigned char> concat(std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Names each case of a parameterized test after its label field.
inline constexpr auto byLabel = [](const auto& testCase) { return std::string(testCase.param.label); };

template <class F>
void expectCryptoError(CryptoError::Code expected, F&& f) {
    // Only CryptoError is caught. An exception of another type leaves this function, and
    // GoogleTest reports it as a failure of the test.
    try {
        f();
        ADD_FAILURE() << "no error thrown";
    } catch (const CryptoError& e) {
        EXPECT_EQ(e.code(), expected) << e.what();
    }
}

}  // namespace hushwarden::crypto_test
