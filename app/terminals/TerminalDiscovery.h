#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/authorization/ApprovedTerminal.h"
#include "core/authorization/CodeSignatureVerifier.h"
#include "platform/base/FixedMessageError.h"

namespace hushwarden {

class TerminalDiscoveryError final : public FixedMessageError {
public:
    enum class Code { untrustedSigningIdentity, missingSigningIdentity };
    explicit TerminalDiscoveryError(Code code);
    [[nodiscard]] Code code() const noexcept { return code_; }

private:
    Code code_;
};

const char* sentence(TerminalDiscoveryError::Code code) noexcept;

// A terminal the system knows by name: its desktop file id says it is installed, and the
// program is the one that actually parents the shell (a D-Bus activated server rather
// than the client the desktop file starts).
struct KnownTerminal {
    std::string desktopId;
    std::string programPath;

    friend bool operator==(const KnownTerminal&, const KnownTerminal&) = default;
};

// Turns programs on disk into approval candidates carrying their code identity. Holds
// only its list and its verifier; reads the disk afresh on every call. Every candidate
// gets a new id and starts disabled.
class TerminalDiscovery final {
public:
    [[nodiscard]] static std::vector<KnownTerminal> defaultKnownTerminals();

    explicit TerminalDiscovery(std::vector<KnownTerminal> knownTerminals = defaultKnownTerminals(),
                               CodeSignatureVerifier verifier = CodeSignatureVerifier());

    [[nodiscard]] const std::vector<KnownTerminal>& knownTerminals() const noexcept { return known_; }

    // The known terminals whose desktop files lie in $XDG_DATA_DIRS and whose programs
    // carry a usable identity, in the order of the known list. Never fails.
    [[nodiscard]] std::vector<ApprovedTerminal> installedTerminals() const;
    // The same over an explicit search path, for the given user's home and data folder.
    [[nodiscard]] std::vector<ApprovedTerminal> installedTerminals(std::string_view xdgDataDirs,
                                                                   std::string_view userHome,
                                                                   std::string_view userDataHome) const;

    // The candidate for a program the user picked (or one rebuilt before approval), named
    // after its file. Throws TerminalDiscoveryError.
    [[nodiscard]] ApprovedTerminal approvedTerminal(std::string_view path, bool wasManuallyAdded) const;

    // The folders searched for desktop files: the entries of the search path (the XDG
    // default when it is empty) that are absolute and lie outside the user's home and
    // data folder, links resolved, each once.
    [[nodiscard]] static std::vector<std::string> systemDataFolders(std::string_view xdgDataDirs,
                                                                    std::string_view userHome,
                                                                    std::string_view userDataHome);

private:
    // The desktop-file folders of this process's environment and account.
    [[nodiscard]] static std::vector<std::string> currentDataFolders();
    [[nodiscard]] std::vector<ApprovedTerminal> installedIn(const std::vector<std::string>& folders) const;
    [[nodiscard]] ApprovedTerminal candidate(std::string_view path, std::string_view displayName,
                                             bool wasManuallyAdded) const;

    std::vector<KnownTerminal> known_;
    CodeSignatureVerifier verifier_;
};

}  // namespace hushwarden
