#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/authorization/ApprovedTerminalSignerKind.h"
#include "core/authorization/CodeSignatureVerifier.h"
#include "platform/base/UniqueFd.h"

namespace hushwarden {

// A terminal's stable identity, reduced to one canonical designated-requirement text. The
// requirement's bytes are what approved terminals store and what the ancestry check
// compares, byte for byte.
struct CanonicalTerminalCodeIdentity {
    std::string signingIdentifier;
    std::optional<std::string> teamIdentifier;  // developer only; always absent for platform
    ApprovedTerminalSignerKind signerKind = ApprovedTerminalSignerKind::platform;
    std::vector<unsigned char> requirementData;  // the UTF-8 bytes of the canonical text

    friend bool operator==(const CanonicalTerminalCodeIdentity&, const CanonicalTerminalCodeIdentity&) = default;
};

class CanonicalTerminalCodeRequirement final {
public:
    CanonicalTerminalCodeRequirement() = delete;

    // 1 to 512 bytes of A-Z, a-z, 0-9, ".", "_" and "-".
    [[nodiscard]] static bool isValidSigningIdentifier(std::string_view identifier) noexcept;

    // `anchor platform and identifier "zsh"` (the team is ignored), or
    // `anchor developer and identifier "com.example" and team "ABCDE12345"` (the team must
    // pass the team rule); nothing for an invalid identifier or for legacyUnverified. No
    // escaping is needed: the rules keep quotes and backslashes out.
    [[nodiscard]] static std::optional<std::string> requirementText(std::string_view signingIdentifier,
                                                                    const std::optional<std::string>& teamIdentifier,
                                                                    ApprovedTerminalSignerKind signerKind);

    // The canonical identity of the program at an absolute path (links resolved): a
    // platform program first, else our signature block with a trusted team. Nothing for
    // unsigned programs, other teams, invalid signatures or identifiers.
    [[nodiscard]] static std::optional<CanonicalTerminalCodeIdentity> identity(std::string_view path,
                                                                               const CodeSignatureVerifier& verifier);

    // The same for the file a process runs (opened through /proc/PID/exe) with the path
    // the kernel reports for it; mayBeUnlinked when that file has been replaced on disk.
    [[nodiscard]] static std::optional<CanonicalTerminalCodeIdentity> identityOfRunningFile(
        const UniqueFd& file, std::string_view path, bool mayBeUnlinked, const CodeSignatureVerifier& verifier);
};

}  // namespace hushwarden
