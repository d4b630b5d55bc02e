#pragma once

#include <string_view>

#include "core/model/Unicode.h"

namespace hushwarden {

// Text equality of the management protocol: canonically equivalent spellings (a
// composed and a decomposed accent) are the same key or the same folder. The Unicode
// tables are consulted only when a text holds a non-ASCII byte (a Kelvin sign is "K"),
// so the tool's usual ASCII paths never load them.
inline bool managementTextEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    const auto ascii = [](std::string_view text) {
        for (const char c : text) {
            if (static_cast<unsigned char>(c) >= 0x80) return false;
        }
        return true;
    };
    if (ascii(a) && ascii(b)) return false;
    return unicode::canonicallyEquivalent(a, b);
}

}  // namespace hushwarden
