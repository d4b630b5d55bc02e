#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/model/HushwardenPaths.h"
#include "platform/base/UniqueFd.h"
#include "platform/codesign/VerificationCache.h"
#include "tools/client/ApplicationConnection.h"

namespace hushwarden {

// Answers whether a program file is the application signed by this build's team: a
// signature block naming the application's identifier, signed by exactly the team key
// compiled into this program. A cache of verified file versions, kept between runs in the
// user's data folder, answers for a file that has not changed since it was last verified;
// only without an answer is libcrypto loaded to verify the file, and the answer recorded.
// No crypto library is linked, so the shell helper stays cheap to start.
class SignedApplicationCheck final {
public:
    static constexpr std::string_view cacheFileName = "client-verification-cache.json";

    // teamKey: the 65-byte public key of the trusted team (empty: an unsigned build,
    // which accepts nothing). cacheFolder: where the cache file lives (the application's
    // per-user folder); nothing keeps the cache in memory only.
    SignedApplicationCheck(std::span<const unsigned char> teamKey, std::optional<std::string> cacheFolder);

    // The check with the team compiled into this program and the layout's folder.
    [[nodiscard]] static SignedApplicationCheck forLayout(const HushwardenPaths::Layout& layout);

    // True when the open file is the signed application. The file must not change while
    // it is read.
    [[nodiscard]] bool isSignedApplication(const UniqueFd& file);

    // How the last check was answered, for tests and benchmarks.
    enum class Answer { none, cache, verification };
    [[nodiscard]] Answer lastAnswer() const noexcept { return lastAnswer_; }

private:
    [[nodiscard]] std::optional<VerifiedSignature> verifyWithLoadedCrypto(const UniqueFd& file,
                                                                          const FileIdentity& version) const;
    void loadCache();
    void saveCache() const;

    std::optional<std::array<unsigned char, 65>> teamKey_;
    std::optional<std::string> cacheFolder_;
    std::shared_ptr<VerificationCache> cache_;
    Answer lastAnswer_ = Answer::none;
};

// The check of a connected socket's peer: the process runs as this user and its running
// file, read through /proc/PID/exe (so it is the file that runs, whatever its name now
// leads to), is the signed application; the peer is pinned by a pidfd, so a pid reused
// while we look cannot pass for it.
class SignedApplicationPeerCheck final : public ApplicationPeerChecking {
public:
    explicit SignedApplicationPeerCheck(SignedApplicationCheck files) : files_(std::move(files)) {}
    [[nodiscard]] bool isSignedApplication(const UniqueFd& socket) override;
    [[nodiscard]] const SignedApplicationCheck& files() const noexcept { return files_; }

private:
    SignedApplicationCheck files_;
};

}  // namespace hushwarden
