#include "core/authorization/CodeSignatureVerifier.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "core/authorization/CanonicalTerminalCodeRequirement.h"
#include "platform/codesign/BundleManifest.h"
#include "platform/codesign/CompiledTrustAnchor.h"
#include "platform/codesign/PlatformProgramPolicy.h"
#include "platform/codesign/SignatureBlock.h"
#include "platform/crypto/ConstantTime.h"
#include "platform/process/ProcessEntry.h"

namespace hushwarden {

namespace {

CodeSignatureIdentity identityOf(const VerifiedSignature& verified) {
    return {verified.identifier, std::vector<unsigned char>(verified.cdhash.begin(), verified.cdhash.end()),
            verified.teamIdentifier};
}

std::shared_ptr<const TrustAnchors> compiledAnchors() {
    // Not owned: the compiled set lives as long as the program.
    static const std::shared_ptr<const TrustAnchors> anchors(&compiledTrustAnchors(), [](const TrustAnchors*) {});
    return anchors;
}

// A running process's signed code, its executable path as the kernel reports it, and the
// proof (a second stat) that the pid still names the same incarnation.
struct RunningCode {
    VerifiedSignature signature;
    UniqueFd file;
    std::string path;
    // The SHA-256 of the whole file, when asked for: from the same read as the signature.
    std::optional<Sha256Digest> wholeFile;
};

std::optional<RunningCode> verifiedRunningCode(std::int32_t pid, const TrustAnchors& anchors,
                                               VerificationCache* cache, SignedFileCheck check) {
    const std::optional<ProcessEntry> entry = ProcessEntry::open(pid);
    if (!entry) return std::nullopt;
    const std::optional<ProcStatFields> first = entry->readStat();
    if (!first) return std::nullopt;
    std::optional<std::string> path = entry->readLink("exe");
    UniqueFd file = entry->openExecutable();
    if (!path || !file.valid()) return std::nullopt;
    std::optional<SignedFileDigests> checked = checkSignedFile(file, anchors, cache, check);
    // Re-read stat last: if the start time moved, the pid was recycled while we read exe,
    // and the file we verified belongs to another process.
    if (!checked || !entry->isStill(*first)) return std::nullopt;
    return RunningCode{std::move(checked->signature), std::move(file), std::move(*path), checked->wholeFile};
}

}  // namespace

CodeSignatureVerifier::CodeSignatureVerifier()
    : anchors_(compiledAnchors()), cache_(VerificationCache::shared()) {}

CodeSignatureVerifier::CodeSignatureVerifier(TrustAnchors anchors, std::shared_ptr<VerificationCache> cache)
    : anchors_(std::make_shared<const TrustAnchors>(std::move(anchors))), cache_(std::move(cache)) {}

std::optional<CodeSignatureIdentity> CodeSignatureVerifier::identity(std::string_view path) const {
    const std::optional<PlatformProgramPolicy::OpenedProgram> program = PlatformProgramPolicy::openResolved(path);
    if (!program) return std::nullopt;
    if (const auto verified = verifySignedFile(program->file, *anchors_, cache_.get())) return identityOf(*verified);
    const std::optional<std::string> name =
        PlatformProgramPolicy::identifierOf(program->file, program->resolvedPath, /*mayBeUnlinked=*/false);
    if (!name || !CanonicalTerminalCodeRequirement::isValidSigningIdentifier(*name)) return std::nullopt;
    const std::optional<Sha256Digest> digest = wholeFileDigest(program->file, cache_.get());
    if (!digest) return std::nullopt;
    return CodeSignatureIdentity{*name, std::vector<unsigned char>(digest->begin(), digest->end()), std::nullopt};
}

std::optional<CodeSignatureIdentity> CodeSignatureVerifier::runningIdentity(std::int32_t pid) const {
    const std::optional<RunningCode> code =
        verifiedRunningCode(pid, *anchors_, cache_.get(), SignedFileCheck::signatureOnly);
    if (!code) return std::nullopt;
    return identityOf(code->signature);
}

std::optional<CodeSignatureIdentity> CodeSignatureVerifier::currentProcessIdentity() const {
    const std::lock_guard lock(own_->mutex);
    if (!own_->identity) own_->identity = runningIdentity(static_cast<std::int32_t>(::getpid()));
    return own_->identity;
}

bool CodeSignatureVerifier::peerMatchesCurrentTeamComponent(std::int32_t peerPID,
                                                            std::string_view expectedIdentifier) const {
    const std::optional<CodeSignatureIdentity> own = currentProcessIdentity();
    return own && peerMatchesTeamComponent(peerPID, expectedIdentifier, *own);
}

bool CodeSignatureVerifier::peerMatchesTeamComponent(std::int32_t peerPID, std::string_view expectedIdentifier,
                                                     const CodeSignatureIdentity& own) const {
    if (!CanonicalTerminalCodeRequirement::isValidSigningIdentifier(own.identifier) ||
        !CanonicalTerminalCodeRequirement::isValidSigningIdentifier(expectedIdentifier)) {
        return false;
    }
    if (!own.teamIdentifier || !isValidTeamIdentifier(*own.teamIdentifier)) return false;
    // The own team must be one this verifier trusts: the peer is then checked against
    // that team's full key, and a peer of another key cannot share its identifier here.
    if (anchors_->find(*own.teamIdentifier) == nullptr) return false;
    const std::optional<RunningCode> peer =
        verifiedRunningCode(peerPID, *anchors_, cache_.get(), SignedFileCheck::signatureOnly);
    return peer && peer->signature.identifier == expectedIdentifier &&
           peer->signature.teamIdentifier == *own.teamIdentifier;
}

std::optional<CodeSignatureIdentity> CodeSignatureVerifier::currentProcessIdentity(
    std::string_view requiringSealedManifestIn) const {
    return runningIdentityRequiringSealedManifest(static_cast<std::int32_t>(::getpid()), requiringSealedManifestIn);
}

std::optional<CodeSignatureIdentity> CodeSignatureVerifier::runningIdentityRequiringSealedManifest(
    std::int32_t pid, std::string_view bundlePath) const {
    if (bundlePath.empty() || bundlePath.front() != '/') return std::nullopt;
    // The signature and the digest the manifest is compared with come from one read.
    const std::optional<RunningCode> code =
        verifiedRunningCode(pid, *anchors_, cache_.get(), SignedFileCheck::withWholeFileDigest);
    if (!code || !code->wholeFile) return std::nullopt;

    const std::string requested(bundlePath);
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(requested.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    const std::string bundleRoot = std::string(resolved.get()) + "/";
    const UniqueFd bundle(::open(resolved.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!bundle.valid()) return std::nullopt;

    const std::optional<BundleManifest::Sealed> sealed = BundleManifest::readVerified(bundle, *anchors_);
    if (!sealed || sealed->signature.teamIdentifier != code->signature.teamIdentifier ||
        sealed->signature.identifier != code->signature.identifier) {
        return std::nullopt;
    }
    // The program that runs must be the one the manifest lists at its place in the bundle.
    if (!code->path.starts_with(bundleRoot)) return std::nullopt;
    const BundleEntry* entry = sealed->find(std::string_view(code->path).substr(bundleRoot.size()));
    if (entry == nullptr || entry->type != BundleEntry::Type::file || !entry->sha256) return std::nullopt;
    if (!constantTimeEqual(*code->wholeFile, *entry->sha256)) return std::nullopt;
    return identityOf(code->signature);
}

}  // namespace hushwarden
