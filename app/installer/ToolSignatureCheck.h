#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/authorization/CodeSignatureIdentity.h"
#include "core/authorization/CodeSignatureVerifier.h"

namespace hushwarden::installer {

// The identities of one helper and one management command, in that order.
struct ToolIdentities {
    CodeSignatureIdentity shellHelper;
    CodeSignatureIdentity command;
};

// Takes the paths of a helper and a management command and returns their identities,
// or throws. The installer asks it about its staged copies, the installed files and the
// bundle's own files.
using StagedToolValidator = std::function<ToolIdentities(const std::string& shellHelper, const std::string& command)>;

// Takes the path of a file inside the application bundle and the bytes read from it, and
// throws unless the bundle's sealed manifest lists exactly those bytes there.
using SealedResourceValidator = std::function<void(const std::string& source, std::span<const unsigned char> bytes)>;

// The default checks, against the running application and the bundle it runs from. The
// installer never trusts the helper, the tool or the two zsh files by name or place: the
// programs must be signed by the application's own team with their own identifiers, and
// every file it copies must be the one the bundle's signed manifest seals.
class ToolSignatureCheck {
public:
    using ApplicationIdentity = std::function<std::optional<CodeSignatureIdentity>()>;

    // The running program, which must be the one the bundle at bundlePath seals, checked
    // with this build's trust anchors.
    explicit ToolSignatureCheck(std::string bundlePath);
    // Other anchors and another source of the application's identity (tests, which do not
    // run from a bundle).
    ToolSignatureCheck(std::string bundlePath, std::shared_ptr<const CodeSignatureVerifier> verifier,
                       ApplicationIdentity application);

    // invalidBundledSignature unless the application has a non-empty team and a sealed
    // bundle, the helper carries "com.hushwarden.Hushwarden.shell-helper" and the tool
    // "com.hushwarden.Hushwarden.cli", both signed by the application's team.
    [[nodiscard]] ToolIdentities validateToolSignatures(const std::string& shellHelper,
                                                        const std::string& command) const;

    // invalidBundledResource unless source lies in the bundle and its sealed manifest,
    // signed by the application's team, lists a file there with the SHA-256 of bytes;
    // invalidBundledSignature when the application or its seal cannot be verified at all.
    void checkSealedResource(const std::string& source, std::span<const unsigned char> bytes) const;

    [[nodiscard]] StagedToolValidator toolValidator() const;
    [[nodiscard]] SealedResourceValidator resourceValidator() const;

private:
    std::string bundle_;
    std::shared_ptr<const CodeSignatureVerifier> verifier_;
    ApplicationIdentity application_;
};

}  // namespace hushwarden::installer
