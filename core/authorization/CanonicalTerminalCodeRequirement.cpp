/*
 * Reduces a program file to one canonical identity. A path is first opened and resolved, then
 * treated like the file of a running process: the platform policy is asked first, and the
 * signature block is verified only when that policy gives no name. Both results pass through one
 * helper that builds the requirement text, so an identifier or team that breaks the rules ends as
 * no identity.
 */
#include "core/authorization/CanonicalTerminalCodeRequirement.h"

#include "platform/codesign/PlatformProgramPolicy.h"
#include "platform/codesign/SignatureBlock.h"
#include "platform/codesign/TeamIdentity.h"

namespace hushwarden {

namespace {

// The fields and the bytes come from the same values, so they cannot disagree.
std::optional<CanonicalTerminalCodeIdentity> canonical(std::string identifier, std::optional<std::string> team,
                                                       ApprovedTerminalSignerKind kind) {
    // Equality compares the team too, so a platform identity must not keep one that its text
    // leaves out.
    if (kind == ApprovedTerminalSignerKind::platform) team.reset();
    // The text has to be built before the return below moves the identifier and team away.
    const std::optional<std::string> text = CanonicalTerminalCodeRequirement::requirementText(identifier, team, kind);
    if (!text) return std::nullopt;
    return CanonicalTerminalCodeIdentity{std::move(identifier), std::move(team), kind,
                                         std::vector<unsigned char>(text->begin(), text->end())};
}

}  // namespace

bool CanonicalTerminalCodeRequirement::isValidSigningIdentifier(std::string_view identifier) noexcept {
    // The qualification is needed: a plain call would find this member first and recurse without
    // end.
    return hushwarden::isValidSigningIdentifier(identifier);
}

std::optional<std::string> CanonicalTerminalCodeRequirement::requirementText(
    std::string_view signingIdentifier, const std::optional<std::string>& teamIdentifier,
    ApprovedTerminalSignerKind signerKind) {
    if (!isValidSigningIdentifier(signingIdentifier)) return std::nullopt;
    switch (signerKind) {
    case ApprovedTerminalSignerKind::platform:
        return "anchor platform and identifier \"" + std::string(signingIdentifier) + "\"";
    case ApprovedTerminalSignerKind::developer:
        if (!teamIdentifier || !isValidTeamIdentifier(*teamIdentifier)) return std::nullopt;
        return "anchor developer and identifier \"" + std::string(signingIdentifier) + "\" and team \"" +
               *teamIdentifier + "\"";
    case ApprovedTerminalSignerKind::legacyUnverified: return std::nullopt;
    }
    // Reached only by a value that is none of the enumerators above.
    return std::nullopt;
}

std::optional<CanonicalTerminalCodeIdentity> CanonicalTerminalCodeRequirement::identity(
    std::string_view path, const CodeSignatureVerifier& verifier) {
    const std::optional<PlatformProgramPolicy::OpenedProgram> program = PlatformProgramPolicy::openResolved(path);
    if (!program) return std::nullopt;
    return identityOfRunningFile(program->file, program->resolvedPath, /*mayBeUnlinked=*/false, verifier);
}

std::optional<CanonicalTerminalCodeIdentity> CanonicalTerminalCodeRequirement::identityOfRunningFile(
    const UniqueFd& file, std::string_view path, bool mayBeUnlinked, const CodeSignatureVerifier& verifier) {
    // The system's own programs come first, as platform code does: a root-installed copy
    // of a signed program is judged as the system's.
    if (std::optional<std::string> name = PlatformProgramPolicy::identifierOf(file, path, mayBeUnlinked)) {
        // A platform name that breaks the identifier rule gives nothing here; the signature block
        // is not tried afterwards.
        return canonical(std::move(*name), std::nullopt, ApprovedTerminalSignerKind::platform);
    }
    if (std::optional<VerifiedSignature> signature = verifySignedFile(file, verifier.anchors(), verifier.cache())) {
        return canonical(std::move(signature->identifier), std::move(signature->teamIdentifier),
                         ApprovedTerminalSignerKind::developer);
    }
    return std::nullopt;
}

}  // namespace hushwarden
