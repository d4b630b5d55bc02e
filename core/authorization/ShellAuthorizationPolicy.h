#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/authorization/ApprovedTerminal.h"
#include "core/authorization/ApprovedTerminalSignerKind.h"
#include "core/authorization/ProcessSnapshot.h"
#include "core/model/HushwardenError.h"
#include "core/model/VariableRecords.h"
#include "platform/process/ProcessInstanceIdentity.h"

namespace hushwarden {

using RequirementData = std::vector<unsigned char>;

// The result of a successful ancestry check: the terminal that stands behind a shell and
// every process incarnation that was inspected. Equality compares the instance lists
// element by element, so a second decision equal to the first proves that the very same
// processes are still in place.
struct AuthorizedTerminalContext {
    RequirementData designatedRequirement;
    std::optional<std::string> signingIdentifier;
    std::optional<std::string> teamIdentifier;
    std::optional<ApprovedTerminalSignerKind> signerKind;
    std::string executablePath;
    ScopedDirectory currentDirectory;
    std::vector<ProcessInstanceIdentity> processInstances;  // peer, shell, then ancestors nearest first
    std::uint32_t shellTerminalDevice = 0;                   // the shell's controlling terminal (stat's tty_nr)

    // The one-line label of the terminal that the application appends to its
    // authentication reasons, so the user sees which program asks.
    [[nodiscard]] std::string promptLabel() const {
        return TerminalIdentityTextPolicy::promptLabel(signingIdentifier, teamIdentifier, signerKind, executablePath);
    }

    // The shell's terminal as the person finds it (`tty` prints it): "/dev/pts/3", "/dev/tty2";
    // nothing for a device of another kind. Two windows of one terminal program, in one folder,
    // differ here.
    [[nodiscard]] std::optional<std::string> shellTerminalName() const;

    friend bool operator==(const AuthorizedTerminalContext&, const AuthorizedTerminalContext&) = default;
};

// Either the context or the refusal (HushwardenError::unauthorized with a fixed reason).
class ShellAuthorizationOutcome final {
public:
    explicit ShellAuthorizationOutcome(AuthorizedTerminalContext context) : value_(std::move(context)) {}
    explicit ShellAuthorizationOutcome(HushwardenError refusal) : value_(std::move(refusal)) {}

    [[nodiscard]] bool isAuthorized() const noexcept { return value_.index() == 0; }
    // Only when authorized / only when refused.
    [[nodiscard]] const AuthorizedTerminalContext& context() const { return std::get<0>(value_); }
    [[nodiscard]] const HushwardenError& refusal() const { return std::get<1>(value_); }

private:
    std::variant<AuthorizedTerminalContext, HushwardenError> value_;
};

// A process allowed between an approved terminal and its shell: both are the system's own
// programs, the process is the terminal's direct child and runs as the owner.
struct TerminalIntermediaryRule {
    std::string terminalIdentifier;
    std::string intermediaryIdentifier;

    friend bool operator==(const TerminalIntermediaryRule&, const TerminalIntermediaryRule&) = default;
};

// Decides whether the process at the other end of a socket may receive protected values or
// run a management command. Only this tree passes: the peer is the installed helper (or
// tool) of the owner, its parent is the system's /bin/zsh with a controlling terminal in
// the same folder, nothing above that zsh is a remote-login server or another shell, and
// an approved terminal of the owner runs above it with only permitted intermediaries in
// between. Names are matched against both the executable's file name and the process name
// (comm), lowercased. Holds only its configuration; a decision keeps no state.
class ShellAuthorizationPolicy final {
public:
    struct Configuration {
        std::set<std::string> shellNames;
        std::set<std::string> nestedShellNames;
        std::set<std::string> remoteProcessNames;
        std::vector<TerminalIntermediaryRule> intermediaryRules;

        // The sets of this system: zsh; the shells Debian ships; ssh, telnet, rdp, mosh
        // and dropbear servers. No known Linux terminal needs an intermediary.
        [[nodiscard]] static Configuration linuxDefaults();
    };

    // /bin/zsh as the kernel reports it on a merged-/usr system.
    static constexpr std::string_view systemShellPath = "/usr/bin/zsh";
    static constexpr std::string_view loginProgramPath = "/usr/bin/login";
    static constexpr std::size_t maximumInspectedAncestors = 32;

    ShellAuthorizationPolicy() : configuration_(Configuration::linuxDefaults()) {}
    explicit ShellAuthorizationPolicy(Configuration configuration) : configuration_(std::move(configuration)) {}

    [[nodiscard]] const Configuration& configuration() const noexcept { return configuration_; }

    [[nodiscard]] ShellAuthorizationOutcome authorize(std::int32_t peerPID, std::int32_t claimedShellPID,
                                                      std::uint32_t ownerUserId, std::string_view expectedHelperPath,
                                                      const std::set<RequirementData>& approvedTerminalRequirements,
                                                      const ProcessInspecting& inspector) const;

    // For a peer that names no shell (the management tool): its kernel parent is the shell.
    [[nodiscard]] ShellAuthorizationOutcome authorizeUsingKernelParent(
        std::int32_t peerPID, std::uint32_t ownerUserId, std::string_view expectedHelperPath,
        const std::set<RequirementData>& approvedTerminalRequirements, const ProcessInspecting& inspector) const;

    // The lowercased last path component of a path, or of a process name. Lowercasing
    // is Unicode's, so no letter outside ASCII slips past an ASCII name (the Kelvin sign
    // lowercases to "k").
    [[nodiscard]] static std::string lowercasedName(std::string_view pathOrName);

private:
    [[nodiscard]] bool matches(const std::set<std::string>& names, const ProcessSnapshot& process) const;
    [[nodiscard]] bool isPermittedIntermediary(const ProcessSnapshot& process, const ProcessSnapshot& terminal,
                                               std::uint32_t ownerUserId) const;

    Configuration configuration_;
};

}  // namespace hushwarden
