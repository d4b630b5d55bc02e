#pragma once

#include <cstddef>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/authorization/ApprovedTerminalSignerKind.h"
#include "core/model/Uuid.h"

namespace hushwarden {

// One terminal application the user may approve, identified by its code-signing identity
// (the requirement bytes), never by its name or path alone: a renamed or moved program
// keeps its approval, an impostor at the same path does not get it.
struct ApprovedTerminal {
    Uuid id;
    std::string displayName;
    std::string path;
    std::optional<std::string> bundleIdentifier;  // the signing identifier
    std::optional<std::string> teamIdentifier;    // absent for platform code
    ApprovedTerminalSignerKind signerKind = ApprovedTerminalSignerKind::legacyUnverified;
    std::vector<unsigned char> designatedRequirement;
    bool isEnabled = false;
    bool wasManuallyAdded = false;

    friend bool operator==(const ApprovedTerminal&, const ApprovedTerminal&) = default;

    // "System", "Team ABCDE12345", "Invalid Team" or "Unverified".
    [[nodiscard]] std::string signingAuthorityLabel() const;
    // The prompt label of this record's identifier, team, kind and path.
    [[nodiscard]] std::string securityIdentityLabel() const;

    // The record's JSON object: absent optionals are left out (never null), and the
    // signer kind only for verified kinds, so a legacy entry never gains a kind it was
    // never verified to have.
    [[nodiscard]] nlohmann::json toJson() const;
    // Reads the same keys; unknown keys are ignored (the canonical re-encoding of stored
    // settings refuses them). A missing or null "signerKind" is legacyUnverified. Throws
    // JsonDecodeError for a missing key, a wrong type, an unknown kind, a malformed UUID or
    // Base64.
    [[nodiscard]] static ApprovedTerminal fromJson(const nlohmann::json& object);
};

// A declared summary of stored terminal settings. Nothing produces or consumes it: the
// protected settings store classifies its item in more detail.
struct ApprovedTerminalLoadResult {
    struct Missing {
        friend bool operator==(Missing, Missing) = default;
    };
    std::variant<std::vector<ApprovedTerminal>, std::set<std::string>, Missing> value;

    friend bool operator==(const ApprovedTerminalLoadResult&, const ApprovedTerminalLoadResult&) = default;
};

// Names, teams and paths come from files other programs wrote. Before one reaches a
// prompt, a list row or the stored settings it becomes a single line: a line feed or a
// right-to-left override in a name must not forge a second line or reorder what the
// user reads in an authentication prompt.
class TerminalIdentityTextPolicy final {
public:
    TerminalIdentityTextPolicy() = delete;

    static constexpr std::size_t promptLabelMaximumCharacters = 120;

    // No control or format character and no white space other than U+0020. The empty
    // text is safe; ill-formed UTF-8 is not.
    [[nodiscard]] static bool isSafeStoredText(std::string_view text);
    // White space, control and format characters become single spaces between words,
    // none at either end; then the first maximumCharacters user-perceived characters.
    [[nodiscard]] static std::string sanitized(std::string_view text, std::size_t maximumCharacters);
    // "[System] xterm — /usr/bin/xterm": the tag of the signer, the shortened name and
    // the shortened path, so that a long name cannot push the path out of sight.
    [[nodiscard]] static std::string promptLabel(const std::optional<std::string>& signingIdentifier,
                                                 const std::optional<std::string>& teamIdentifier,
                                                 std::optional<ApprovedTerminalSignerKind> signerKind,
                                                 std::string_view executablePath);
};

class TerminalApprovalConfirmationPolicy final {
public:
    TerminalApprovalConfirmationPolicy() = delete;

    // The terminal rebuilt from the reviewed path just before storing must still be what
    // the user reviewed: the same name, path and identity. A program swapped between the
    // review and the confirmation is refused.
    [[nodiscard]] static bool matchesReviewedIdentity(const ApprovedTerminal& reviewed,
                                                      const ApprovedTerminal& revalidated);
};

class TerminalApprovalPolicy final {
public:
    TerminalApprovalPolicy() = delete;

    // The unvalidated merge of a shown list with discovered candidates, for a build that
    // may not use protected storage: it is shown, never stored. Ordered by name the way a
    // file manager orders names: case aside, digit runs by value ("Term 9" before
    // "Term 10"); names that compare equal ("Warp", "warp") keep their order.
    [[nodiscard]] static std::vector<ApprovedTerminal> merge(std::vector<ApprovedTerminal> stored,
                                                             const std::vector<ApprovedTerminal>& discovered);
};

}  // namespace hushwarden
