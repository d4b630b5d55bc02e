/*
 * Decides whether an open file, or the program behind a connected socket, is the application
 * signed with the team key. The file's version is looked up in a cache first; on a miss the
 * signature block at the end of the file is verified through LoadedCrypto, and a success is stored
 * and saved. Cached and fresh results pass the same test of identifier and key. The socket check
 * finds the peer's running file through /proc and hands it to the file check.
 */
#include "tools/client/SignedApplicationCheck.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/authorization/VerificationCacheFile.h"
#include "platform/base/FixedMessageError.h"
#include "platform/codesign/CompiledTrustAnchor.h"
#include "platform/codesign/SignatureBlock.h"
#include "platform/codesign/TeamIdentity.h"
#include "core/ipc/UnixSocket.h"
#include "platform/files/SafeFiles.h"
#include "tools/client/LoadedCrypto.h"

namespace hushwarden {

namespace {

// Fills the whole span or fails, so a file that became shorter after its size was taken is
// refused. pread leaves the descriptor's own offset alone.
bool preadExactly(const UniqueFd& file, std::span<unsigned char> out, std::int64_t offset) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(file.get(), out.data() + done, out.size() - done,
                                  static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Digests are public values, but the comparison costs nothing to make uniform.
template <std::size_t N>
bool sameBytes(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b) noexcept {
    // Each differing bit stays set in the result, and the loop runs to the end wherever the first
    // difference lies.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < N; ++i) difference = static_cast<unsigned char>(difference | (a[i] ^ b[i]));
    return difference == 0;
}

}  // namespace

SignedApplicationCheck::SignedApplicationCheck(std::span<const unsigned char> teamKey,
                                               std::optional<std::string> cacheFolder)
    : cacheFolder_(std::move(cacheFolder)) {
    // A key of another length leaves teamKey_ empty, and isSignedApplication then refuses every
    // file.
    if (teamKey.size() == 65) {
        std::array<unsigned char, 65> key{};
        std::copy(teamKey.begin(), teamKey.end(), key.begin());
        teamKey_ = key;
    }
}

SignedApplicationCheck SignedApplicationCheck::forLayout(const HushwardenPaths::Layout& layout) {
    return SignedApplicationCheck(generated::compiledTeamPublicKey(), layout.applicationSupportDirectory());
}

void SignedApplicationCheck::loadCache() {
    // The cache is read once and kept, so later checks on this object also see what earlier ones
    // stored.
    if (cache_) return;
    if (cacheFolder_) {
        try {
            const UniqueFd folder = SafeFiles::openAbsoluteDirectory(*cacheFolder_);
            cache_ = VerificationCacheFile::load(folder, cacheFileName);
            return;
        } catch (const std::exception&) {
            // No usable folder: every check verifies.
        }
    }
    // Reached without a folder or when the try block failed; records then last only as long as
    // this object, unless a later save succeeds.
    cache_ = std::make_shared<VerificationCache>(VerificationCacheFile::maximumRecords);
}

void SignedApplicationCheck::saveCache() const {
    if (!cacheFolder_ || !cache_) return;
    try {
        const UniqueFd folder = SafeFiles::openAbsoluteDirectory(*cacheFolder_);
        VerificationCacheFile::save(*cache_, folder, cacheFileName);
    } catch (const std::exception&) {
        // Only time is lost: the next run verifies again.
    }
}

bool SignedApplicationCheck::isSignedApplication(const UniqueFd& file) {
    // Reset first, so an early return does not leave the answer of the previous file.
    lastAnswer_ = Answer::none;
    if (!teamKey_) return false;
    // Taken before any content is read: it is the cache key, gives the size the offsets are
    // counted from, and is compared with a second look after the digest.
    const std::optional<FileIdentity> version = VerificationCache::versionOf(file);
    if (!version) return false;
    loadCache();

    // A record counts only if it was verified with this object's key, so one stored under another
    // key is refused here.
    const auto accepts = [this](const VerifiedSignature& signature) {
        return signature.identifier == HushwardenApplicationIdentity::bundleIdentifier &&
               sameBytes(signature.anchorKey, *teamKey_);
    };
    if (const std::optional<VerifiedSignature> known = cache_->findSignature(*version)) {
        lastAnswer_ = Answer::cache;
        return accepts(*known);
    }
    const std::optional<VerifiedSignature> verified = verifyWithLoadedCrypto(file, *version);
    lastAnswer_ = Answer::verification;
    if (!verified) return false;
    // Stored before accepts is asked, so a validly signed file with another identifier is also
    // answered from the cache next time. Failures are not stored and are verified again.
    cache_->storeSignature(*version, *verified);
    saveCache();
    return accepts(*verified);
}

// The same checks as the signing layer's own verification, in its order: the block's
// signature before the content's digest, so a forged block costs one verification rather
// than a read of the whole file.
std::optional<VerifiedSignature> SignedApplicationCheck::verifyWithLoadedCrypto(const UniqueFd& file,
                                                                                const FileIdentity& version) const {
    if (version.size < static_cast<std::int64_t>(SignatureBlock::kMinimumBlockSize)) return std::nullopt;
    const std::unique_ptr<LoadedCrypto> crypto = LoadedCrypto::load();
    if (!crypto) return std::nullopt;

    std::array<unsigned char, SignatureBlock::kTrailerSize> trailer{};
    if (!preadExactly(file, trailer, version.size - static_cast<std::int64_t>(trailer.size()))) return std::nullopt;
    const std::optional<std::size_t> blockLength =
        signatureBlockLength(trailer, static_cast<std::uint64_t>(version.size));
    if (!blockLength) return std::nullopt;
    // The file is the content followed by the block, and the block is payload, signature and
    // trailer. With 10000 bytes and a block of 500, the content is the first 9500.
    const std::int64_t contentLength = version.size - static_cast<std::int64_t>(*blockLength);
    std::vector<unsigned char> block(*blockLength);
    if (!preadExactly(file, block, contentLength)) return std::nullopt;

    // The subtraction is unsigned, so it relies on signatureBlockLength giving at least the
    // signature and trailer sizes. The payload and signature views point into block, which must
    // outlive them.
    const std::size_t payloadSize = block.size() - LoadedCrypto::signatureSize - SignatureBlock::kTrailerSize;
    const std::string_view payload(reinterpret_cast<const char*>(block.data()), payloadSize);
    const std::optional<SignedCodeFacts> facts = decodeSignaturePayload(payload);
    if (!facts) return std::nullopt;
    const std::optional<LoadedCrypto::Digest> keyDigest = crypto->sha256(*teamKey_);
    // The team named in the payload must be the one derived from our key; this costs one short
    // hash, before the dearer signature check.
    if (!keyDigest || facts->teamIdentifier != teamIdentifierOfKeyDigest(*keyDigest)) return std::nullopt;
    const std::span<const unsigned char, LoadedCrypto::signatureSize> signature(block.data() + payloadSize,
                                                                                LoadedCrypto::signatureSize);
    // The signature covers only the payload; the content is tied to it by the cdhash inside,
    // compared with the file's digest next.
    if (!crypto->verifyP256(*teamKey_, std::span(block.data(), payloadSize), signature)) return std::nullopt;
    const std::optional<LoadedCrypto::Digest> digest = crypto->sha256OfPrefix(file, contentLength);
    if (!digest || !sameBytes(*digest, facts->cdhash)) return std::nullopt;

    // A write while we read could have mixed old and new bytes into the digest.
    const std::optional<FileIdentity> after = VerificationCache::versionOf(file);
    if (!after || !after->unmodified(version)) return std::nullopt;
    return VerifiedSignature{facts->identifier, facts->teamIdentifier, facts->cdhash, *teamKey_};
}

bool SignedApplicationPeerCheck::isSignedApplication(const UniqueFd& socket) {
    const LocalPeer peer = UnixSocket::identifyPeer(socket);
    if (peer.userID() != static_cast<std::uint32_t>(::getuid())) return false;
    const std::string exe = "/proc/" + std::to_string(peer.pid()) + "/exe";
    const UniqueFd file(::open(exe.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file.valid()) return false;
    // Asked last: the path was opened by pid number, and a peer still alive now has held that pid
    // throughout, so the file opened was not another process's.
    return files_.isSignedApplication(file) && peer.isAlive();
}

}  // namespace hushwarden
