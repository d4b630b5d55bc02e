/*
 * Decides from process snapshots whether a peer acts for the owner at an approved local terminal,
 * and gives back either a refusal or a context that describes that terminal. The peer is checked
 * first, then its parent shell, then the ancestors are collected up to init, and only after that
 * is the nearest approved terminal picked and the processes below it tested. Each stage feeds the
 * next: the shell's parent starts the walk, and the collected list is what the terminal search
 * reads. The first failed check ends the decision. The inspector supplies the process facts, so
 * the policy itself keeps nothing between calls.
 */
#include "core/authorization/ShellAuthorizationPolicy.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/codesign/TeamIdentity.h"

namespace hushwarden {

namespace {

// The second value that means "no controlling terminal"; authorize refuses it in the same way as
// 0.
constexpr std::uint32_t kNoTerminal = 0xFFFFFFFF;

ShellAuthorizationOutcome refuse(FixedText reason) {
    return ShellAuthorizationOutcome(HushwardenError::unauthorized(reason));
}

// Callers dereference designatedRequirement and bundleIdentifier after this returns true, so both
// presence tests must stay here. signerKind is not covered and needs its own test.
bool hasCodeIdentity(const ProcessSnapshot& process) noexcept {
    return !process.isRestricted && process.designatedRequirement && process.bundleIdentifier &&
           process.satisfiesDesignatedRequirement;
}

// A terminal candidate: a verified code identity whose requirement the user approved.
// No requirement is evaluated against the stored bytes: the process was already checked
// against its own canonical requirement when it was inspected.
bool isApprovedTerminal(const ProcessSnapshot& process, const std::set<RequirementData>& approved) {
    if (!hasCodeIdentity(process) || !process.signerKind) return false;
    switch (*process.signerKind) {
    case ApprovedTerminalSignerKind::platform:
        // A platform program carries no team, so a team identifier next to the platform kind is a
        // contradiction and disqualifies the candidate.
        if (process.teamIdentifier || !process.isPlatformSigned) return false;
        break;
    case ApprovedTerminalSignerKind::developer:
        if (!process.teamIdentifier || !isValidTeamIdentifier(*process.teamIdentifier)) return false;
        break;
    case ApprovedTerminalSignerKind::legacyUnverified: return false;
    }
    // Approval is an exact match of the requirement bytes; a requirement that differs in one byte
    // is a different terminal.
    return approved.contains(*process.designatedRequirement);
}

}  // namespace

ShellAuthorizationPolicy::Configuration ShellAuthorizationPolicy::Configuration::linuxDefaults() {
    // Names must be written in lowercase, because matches looks up lowercased names. zsh is in
    // both shell sets on purpose: it is accepted as the direct shell but refused as an ancestor.
    // With no intermediary rules, only the login program can pass between shell and terminal.
    return Configuration{
        .shellNames = {"zsh"},
        .nestedShellNames = {"zsh", "bash", "fish", "sh", "dash", "ksh", "mksh", "ksh93", "lksh", "tcsh", "csh",
                             "yash", "posh", "busybox", "rbash"},
        .remoteProcessNames = {"sshd", "sshd-session", "sshd-auth", "mosh-server", "dropbear", "in.telnetd",
                               "telnetd", "xrdp-sesman"},
        .intermediaryRules = {},
    };
}

std::string ShellAuthorizationPolicy::lowercasedName(std::string_view pathOrName) {
    const std::size_t slash = pathOrName.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? pathOrName : pathOrName.substr(slash + 1);
    bool ascii = true;
    for (unsigned char c : name) ascii = ascii && c < 0x80;
    if (ascii) {
        std::string out(name);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

bool ShellAuthorizationPolicy::matches(const std::set<std::string>& names, const ProcessSnapshot& process) const {
    // The process name is the process's own choice and the executable's name is the
    // file's: a name in either one counts.
    return (!process.executablePath.empty() && names.contains(lowercasedName(process.executablePath))) ||
           names.contains(lowercasedName(process.processName));
}

bool ShellAuthorizationPolicy::isPermittedIntermediary(const ProcessSnapshot& process, const ProcessSnapshot& terminal,
                                                       std::uint32_t ownerUserId) const {
    if (!hasCodeIdentity(process)) return false;
    // Login is decided here, before the parent and owner tests below, so a login that runs as user
    // 0 passes, and the terminal above it may be of either signer kind.
    if (process.executablePath == loginProgramPath) {
        return process.bundleIdentifier == "login" && process.signerKind == ApprovedTerminalSignerKind::platform &&
               !process.teamIdentifier && process.isPlatformSigned;
    }
    if (process.signerKind != ApprovedTerminalSignerKind::platform || !process.isPlatformSigned ||
        terminal.signerKind != ApprovedTerminalSignerKind::platform || !terminal.bundleIdentifier) {
        return false;
    }
    // A rule covers one level only. In shell, A, B, terminal, B can match a rule but A cannot,
    // since its parent is B.
    if (process.parentPID != terminal.pid || process.userID != ownerUserId) return false;
    for (const TerminalIntermediaryRule& rule : configuration_.intermediaryRules) {
        if (rule.terminalIdentifier == *terminal.bundleIdentifier && rule.intermediaryIdentifier == *process.bundleIdentifier) {
            return true;
        }
    }
    return false;
}

ShellAuthorizationOutcome ShellAuthorizationPolicy::authorize(std::int32_t peerPID, std::int32_t claimedShellPID,
                                                              std::uint32_t ownerUserId,
                                                              std::string_view expectedHelperPath,
                                                              const std::set<RequirementData>& approvedTerminalRequirements,
                                                              const ProcessInspecting& inspector) const {
    const std::optional<ProcessSnapshot> peer = inspector.snapshot(peerPID);
    if (!peer) return refuse("the helper process could not be inspected");
    if (peer->userID != ownerUserId) return refuse("the helper belongs to another user");
    if (peer->isRestricted || peer->executablePath != expectedHelperPath) {
        return refuse("the caller is not the installed Hushwarden helper");
    }
    // Checked before the claimed shell is inspected: the helper names its shell, and only
    // its real parent may be that shell.
    if (peer->parentPID != claimedShellPID) return refuse("the claimed shell is not the helper's direct parent");

    const std::optional<ProcessSnapshot> shell = inspector.snapshot(claimedShellPID);
    if (!shell) return refuse("the shell process could not be inspected");
    if (shell->userID != ownerUserId) return refuse("the shell belongs to another user");
    // The name test follows the configuration, while the path and platform tests pin one
    // executable, so adding a name to shellNames does not by itself admit another shell.
    if (shell->isRestricted || !configuration_.shellNames.contains(lowercasedName(shell->executablePath)) ||
        shell->executablePath != systemShellPath || !shell->isPlatformSigned) {
        return refuse("only the system's own /usr/bin/zsh is supported");
    }
    if (shell->terminalDevice == 0 || shell->terminalDevice == kNoTerminal) {
        return refuse("the shell has no controlling terminal");
    }
    // Both directories must be known before they are compared; two unreadable ones count as a
    // mismatch, not as equal.
    if (!peer->currentDirectory || !shell->currentDirectory || !(*peer->currentDirectory == *shell->currentDirectory)) {
        return refuse("the helper and shell working directories do not match");
    }

    // Walk the whole ancestry up to init, above the terminal too: a remote login or a
    // shell anywhere above means this zsh is not a top-level local session.
    std::set<std::int32_t> seen{peer->pid, shell->pid};
    std::vector<ProcessInstanceIdentity> instances{peer->instance(), shell->instance()};
    std::vector<ProcessSnapshot> ancestors;
    // Pid 1 and pid 0 both end the walk without being inspected, so a shell started by init yields
    // an empty ancestor list and is refused later for lack of a terminal.
    for (std::int32_t next = shell->parentPID; next > 1;) {
        // Tested before the next snapshot is taken: 32 ancestors pass if the last one's parent is
        // init, and a 33rd is refused uninspected.
        if (ancestors.size() == maximumInspectedAncestors) {
            return refuse("the process ancestry exceeded the inspection limit");
        }
        // A pid met before means the parent links form a loop. It is treated like a vanished
        // process, which also keeps the walk from circling.
        std::optional<ProcessSnapshot> ancestor = seen.contains(next) ? std::nullopt : inspector.snapshot(next);
        if (!ancestor) return refuse("the process ancestry is incomplete");
        seen.insert(next);
        instances.push_back(ancestor->instance());
        // The name checks come before any identity check and apply to restricted processes too, so
        // a hidden sshd-session is still recognised by its process name.
        if (matches(configuration_.remoteProcessNames, *ancestor)) {
            return refuse("remote login ancestry is never authorized");
        }
        if (matches(configuration_.nestedShellNames, *ancestor)) return refuse("nested shells are never authorized");
        // Must be read before the snapshot is moved into the list.
        next = ancestor->parentPID;
        ancestors.push_back(std::move(*ancestor));
    }

    // The index nearest to the shell wins. If that terminal then fails the owner or intermediary
    // test, no higher one is tried.
    std::size_t terminalIndex = 0;
    while (terminalIndex < ancestors.size() &&
           !isApprovedTerminal(ancestors[terminalIndex], approvedTerminalRequirements)) {
        ++terminalIndex;
    }
    if (terminalIndex == ancestors.size()) return refuse("no approved terminal app was found in the process ancestry");
    const ProcessSnapshot& terminal = ancestors[terminalIndex];
    if (terminal.userID != ownerUserId) return refuse("the approved terminal belongs to another user");
    // Covers just the entries below the terminal; with the terminal as the shell's parent the
    // index is 0 and nothing is tested.
    for (std::size_t i = 0; i < terminalIndex; ++i) {
        if (!isPermittedIntermediary(ancestors[i], terminal, ownerUserId)) {
            return refuse("an unapproved process exists between the shell and terminal");
        }
    }

    // The instance list holds the peer, the shell and the whole walked ancestry, including
    // processes above the terminal, so a replaced ancestor makes a later context unequal.
    return ShellAuthorizationOutcome(AuthorizedTerminalContext{
        .designatedRequirement = *terminal.designatedRequirement,
        .signingIdentifier = terminal.bundleIdentifier,
        .teamIdentifier = terminal.teamIdentifier,
        .signerKind = terminal.signerKind,
        .executablePath = terminal.executablePath,
        .currentDirectory = *shell->currentDirectory,
        .processInstances = std::move(instances),
        .shellTerminalDevice = shell->terminalDevice,
    });
}

ShellAuthorizationOutcome ShellAuthorizationPolicy::authorizeUsingKernelParent(
    std::int32_t peerPID, std::uint32_t ownerUserId, std::string_view expectedHelperPath,
    const std::set<RequirementData>& approvedTerminalRequirements, const ProcessInspecting& inspector) const {
    const std::optional<ProcessSnapshot> peer = inspector.snapshot(peerPID);
    // A parent of 0 or 1 cannot be a shell, so an orphaned command is refused here with the same
    // reason as a missing one.
    if (!peer || peer->parentPID < 2) return refuse("the command process could not be inspected");
    // authorize takes a fresh snapshot of the peer and compares its parent again, so a peer whose
    // parent changed in between is refused.
    return authorize(peerPID, peer->parentPID, ownerUserId, expectedHelperPath, approvedTerminalRequirements, inspector);
}

std::optional<std::string> AuthorizedTerminalContext::shellTerminalName() const {
    // The kernel's encoding of a device number in stat (major in bits 8-19, minor in bits 0-7
    // and 20-31).
    const std::uint32_t major = (shellTerminalDevice >> 8) & 0xfffU;
    // The shift by 12 brings bits 20-31 down to bits 8-19. For 34816 (0x8800) the major is 136 and
    // the minor 0, giving "/dev/pts/0"; major 137 with minor 44 gives 1 * 256 + 44,
    // "/dev/pts/300".
    const std::uint32_t minor = (shellTerminalDevice & 0xffU) | ((shellTerminalDevice >> 12) & 0xfff00U);
    // Pseudo-terminal ends (majors 136 to 143, a block of 256 minors each) and virtual consoles.
    if (major >= 136 && major <= 143) return "/dev/pts/" + std::to_string((major - 136) * 256 + minor);
    // Minors from 64 up under major 4 are serial ports, not virtual consoles, so they get no name.
    if (major == 4 && minor < 64) return "/dev/tty" + std::to_string(minor);
    return std::nullopt;
}

}  // namespace hushwarden
