// The text rules of signing identities and the team identifier of a key digest. Apart
// from the rest of the signing layer because they need no crypto library: the shell
// helper reads verified identities from the cache file with them.
#include "platform/codesign/TeamIdentity.h"

namespace hushwarden {

namespace {

constexpr std::size_t kMaximumSigningIdentifierLength = 512;

bool isUpperOrDigit(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isIdentifierCharacter(char c) noexcept {
    return isUpperOrDigit(c) || (c >= 'a' && c <= 'z') || c == '.' || c == '_' || c == '-';
}

}  // namespace

bool isValidSigningIdentifier(std::string_view identifier) noexcept {
    if (identifier.empty() || identifier.size() > kMaximumSigningIdentifierLength) return false;
    for (char c : identifier) {
        if (!isIdentifierCharacter(c)) return false;
    }
    return true;
}

bool containsNonTeamIdentifierCharacter(std::string_view text) noexcept {
    for (char c : text) {
        if (!isUpperOrDigit(c)) return true;
    }
    return false;
}

bool isValidTeamIdentifier(std::string_view team) noexcept {
    return team.size() == kTeamIdentifierLength && !containsNonTeamIdentifierCharacter(team);
}

std::string teamIdentifierOfKeyDigest(const Sha256Digest& digest) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    // Ten base32 characters take the first 50 bits of the digest.
    std::string team;
    unsigned buffer = 0;
    int bits = 0;
    std::size_t next = 0;
    while (team.size() < kTeamIdentifierLength) {
        if (bits < 5) {
            buffer = (buffer << 8) | digest[next++];
            bits += 8;
        }
        team.push_back(kAlphabet[(buffer >> (bits - 5)) & 0x1F]);
        bits -= 5;
    }
    return team;
}

}  // namespace hushwarden
