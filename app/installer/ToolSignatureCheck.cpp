/*
 * Decides whether the helper, the command and the copied files may be installed, by holding them
 * against the application's identity and the manifest of its bundle. Both checks first ask for
 * that identity and then read the manifest through sealedBundle, so no result of theirs is kept
 * between calls. Programs are then judged by their own signatures, other files by path and
 * SHA-256. Every refusal made here is a thrown ShellIntegrationError.
 */
#include "app/installer/ToolSignatureCheck.h"

#include <fcntl.h>
#include <unistd.h>

#include "app/installer/InstallationFiles.h"
#include "app/installer/ShellIntegrationError.h"
#include "core/authorization/ApplicationSigningPolicy.h"
#include "platform/codesign/BundleManifest.h"
#include "platform/crypto/ConstantTime.h"

namespace hushwarden::installer {

namespace {

using Code = ShellIntegrationError::Code;

// The bundle's manifest, verified, sealed by the application itself (its identifier and
// team): another team's manifest says nothing about our files.
std::optional<BundleManifest::Sealed> sealedBundle(const std::string& bundle, const CodeSignatureVerifier& verifier,
                                                   const CodeSignatureIdentity& application) {
    // O_DIRECTORY makes the open fail on anything but a folder. The manifest is read through this
    // descriptor, so renaming the path afterwards does not switch bundles.
    const UniqueFd folder(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return std::nullopt;
    std::optional<BundleManifest::Sealed> sealed = BundleManifest::readVerified(folder, verifier.anchors());
    // An application without a team is refused before its team is dereferenced, so two missing
    // teams never count as a match.
    if (!sealed || sealed->signature.identifier != application.identifier ||
        !application.teamIdentifier || sealed->signature.teamIdentifier != *application.teamIdentifier) {
        return std::nullopt;
    }
    return sealed;
}

}  // namespace

ToolSignatureCheck::ToolSignatureCheck(std::string bundlePath)
    : bundle_(InstallationFiles::standardizedPath(bundlePath)), verifier_(std::make_shared<CodeSignatureVerifier>()) {
    // Captures copies, not `this`, so the function still works in copies of this check that
    // outlive it.
    application_ = [verifier = verifier_, bundle = bundle_] { return verifier->currentProcessIdentity(bundle); };
}

ToolSignatureCheck::ToolSignatureCheck(std::string bundlePath, std::shared_ptr<const CodeSignatureVerifier> verifier,
                                       ApplicationIdentity application)
    : bundle_(InstallationFiles::standardizedPath(bundlePath)),
      verifier_(std::move(verifier)),
      application_(std::move(application)) {}

ToolIdentities ToolSignatureCheck::validateToolSignatures(const std::string& shellHelper,
                                                          const std::string& command) const {
    const auto refuse = [] { return ShellIntegrationError(Code::invalidBundledSignature); };
    // An empty function counts as no identity; calling it would throw std::bad_function_call
    // instead of the installer's error.
    const std::optional<CodeSignatureIdentity> application = application_ ? application_() : std::nullopt;
    if (!application || bundle_.empty()) throw refuse();
    const bool sealed = sealedBundle(bundle_, *verifier_, *application).has_value();
    if (!sealed) throw refuse();
    std::optional<CodeSignatureIdentity> helper = verifier_->identity(shellHelper);
    if (!helper) throw refuse();
    std::optional<CodeSignatureIdentity> tool = verifier_->identity(command);
    if (!tool) throw refuse();
    if (!ApplicationSigningPolicy::canInstallShellIntegration(application, helper, tool, sealed)) throw refuse();
    return {std::move(*helper), std::move(*tool)};
}

void ToolSignatureCheck::checkSealedResource(const std::string& source, std::span<const unsigned char> bytes) const {
    const auto refuse = [] { return ShellIntegrationError(Code::invalidBundledResource); };
    // Without the application's own identity and seal there is nothing to hold the file
    // against: that is the application's signature failing, not the file.
    const std::optional<CodeSignatureIdentity> application = application_ ? application_() : std::nullopt;
    const std::optional<BundleManifest::Sealed> sealed =
        application && !bundle_.empty() ? sealedBundle(bundle_, *verifier_, *application) : std::nullopt;
    if (!sealed) throw ShellIntegrationError(Code::invalidBundledSignature);
    const std::string path = InstallationFiles::standardizedPath(source);
    // The added slash keeps siblings out: for "/opt/App", "/opt/App2/x" fails, while
    // "/opt/App/bin/x" passes and is looked up as "bin/x" (substr from 9).
    if (bundle_ == "/" || !path.starts_with(bundle_ + "/")) throw refuse();
    const BundleEntry* entry = sealed->find(std::string_view(path).substr(bundle_.size() + 1));
    // An entry that is no plain file or has no digest is refused before the digest is
    // dereferenced. The hash covers the bytes handed in, not a second read of source, so the
    // caller must install those same bytes.
    if (entry == nullptr || entry->type != BundleEntry::Type::file || !entry->sha256 ||
        !constantTimeEqual(Sha256::hash(bytes), *entry->sha256)) {
        throw refuse();
    }
}

StagedToolValidator ToolSignatureCheck::toolValidator() const {
    // The validator owns a copy of the check and may outlive this object; the verifier stays
    // shared.
    return [check = *this](const std::string& shellHelper, const std::string& command) {
        return check.validateToolSignatures(shellHelper, command);
    };
}

SealedResourceValidator ToolSignatureCheck::resourceValidator() const {
    return [check = *this](const std::string& source, std::span<const unsigned char> bytes) {
        check.checkSealedResource(source, bytes);
    };
}

}  // namespace hushwarden::installer
