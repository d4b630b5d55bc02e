#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hushwarden {

// Who signed a program: its signing identifier, its unique code hash (the SHA-256 of the
// bytes the signature covers; of the whole file for a platform program) and its team
// (absent for platform programs).
struct CodeSignatureIdentity {
    std::string identifier;
    std::vector<unsigned char> uniqueHash;
    std::optional<std::string> teamIdentifier;

    friend bool operator==(const CodeSignatureIdentity&, const CodeSignatureIdentity&) = default;
};

}  // namespace hushwarden
