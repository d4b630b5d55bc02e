#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/authorization/CodeSignatureIdentity.h"
#include "platform/codesign/TeamIdentity.h"
#include "platform/codesign/VerificationCache.h"

namespace hushwarden {

// Verifies the code identity of programs on disk and of running processes. It holds the
// teams it trusts and the cache of verified file versions; the default is the team
// compiled into this build and the process's shared cache. Every check ends in an absent
// value or false, never in a message: callers choose the words.
class CodeSignatureVerifier final {
public:
    CodeSignatureVerifier();
    // For tests and the build's own tools: another set of trusted teams.
    CodeSignatureVerifier(TrustAnchors anchors, std::shared_ptr<VerificationCache> cache);

    [[nodiscard]] const TrustAnchors& anchors() const noexcept { return *anchors_; }
    [[nodiscard]] VerificationCache* cache() const noexcept { return cache_.get(); }

    // The identity of the program at an absolute path (links resolved): our signature
    // block with a trusted team, or else a platform program (its file name, the SHA-256
    // of the file, no team).
    [[nodiscard]] std::optional<CodeSignatureIdentity> identity(std::string_view path) const;

    // The signed identity of the code running as pid, read through /proc/PID/exe, so it is
    // the running file even if its name now leads elsewhere. Team-signed code only; nothing
    // when the pid was reused while we looked.
    [[nodiscard]] std::optional<CodeSignatureIdentity> runningIdentity(std::int32_t pid) const;
    [[nodiscard]] std::optional<CodeSignatureIdentity> currentProcessIdentity() const;

    // Is the peer a valid program of the same team (the same full public key, not only
    // the same ten characters) with the expected identifier? The own identity is this
    // process's running code, established once per verifier: the file a process runs
    // cannot be written while it runs, so its identity cannot change. The second form
    // takes it from the caller.
    [[nodiscard]] bool peerMatchesCurrentTeamComponent(std::int32_t peerPID, std::string_view expectedIdentifier) const;
    [[nodiscard]] bool peerMatchesTeamComponent(std::int32_t peerPID, std::string_view expectedIdentifier,
                                                const CodeSignatureIdentity& own) const;

    // The running program's identity, only when the bundle at bundlePath carries a sealed
    // manifest of the same team and identifier that seals this very program file: the
    // Linux form of "its provisioning profile is sealed in its signature".
    [[nodiscard]] std::optional<CodeSignatureIdentity> currentProcessIdentity(
        std::string_view requiringSealedManifestIn) const;
    // The same for a running process of this user (tests run the program from a bundle).
    [[nodiscard]] std::optional<CodeSignatureIdentity> runningIdentityRequiringSealedManifest(
        std::int32_t pid, std::string_view bundlePath) const;

private:
    // This process's own identity once found (a failure is asked again next time).
    struct OwnIdentity {
        std::mutex mutex;
        std::optional<CodeSignatureIdentity> identity;
    };

    std::shared_ptr<const TrustAnchors> anchors_;
    std::shared_ptr<VerificationCache> cache_;
    std::shared_ptr<OwnIdentity> own_ = std::make_shared<OwnIdentity>();
};

}  // namespace hushwarden
