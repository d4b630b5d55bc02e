/*
 * Builds signature blocks and checks them, either in memory or through a file descriptor. Both
 * checks work backwards from the trailer: it gives the block's length, the block splits into
 * payload and signature, the payload's team picks the key, and the content is hashed and compared
 * with the signed digest after the signature has passed. The file checks also take the file's
 * version before reading and compare it afterwards, and they put a result in the cache under that
 * version once it has held. In the checks a CryptoError ends as an empty result, like a bad
 * signature.
 */
#include "platform/codesign/SignatureBlock.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/codesign/CodeSigningError.h"
#include "platform/crypto/ConstantTime.h"
#include "platform/crypto/CryptoError.h"

namespace hushwarden {

namespace {

// Bounds the read buffer whatever the file's size: 600 KiB of content is read as 256, 256 and 88
// KiB.
constexpr std::size_t kHashChunkSize = 256 * 1024;

// Shared by all threads of the process. Relaxed order is enough because no other data is published
// through this count.
std::atomic<std::uint64_t> bytesRead{0};

// Reads exactly out.size() bytes at offset; false on an error or an early end.
bool preadExactly(const UniqueFd& file, std::span<unsigned char> out, std::int64_t offset) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        // pread may return less than was asked, so the loop goes on from offset + done. It leaves
        // the descriptor's own file position alone.
        const ssize_t n = ::pread(file.get(), out.data() + done, out.size() - done,
                                  static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The file ended before the expected length. Without this return the loop would spin,
        // since done would no longer grow.
        if (n == 0) return false;
        done += static_cast<std::size_t>(n);
    }
    // Reached after a complete read, so a read that fails part way adds nothing.
    bytesRead.fetch_add(out.size(), std::memory_order_relaxed);
    return true;
}

// The first `length` bytes fed to a hasher, read once.
bool hashPrefix(const UniqueFd& file, std::int64_t length, Sha256& hasher) {
    // length must not be negative, as the cast would turn it into a huge size. A length of 0 gives
    // an empty buffer and skips the loop.
    std::vector<unsigned char> chunk(static_cast<std::size_t>(std::min<std::int64_t>(length, kHashChunkSize)));
    std::int64_t offset = 0;
    while (offset < length) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length - offset, kHashChunkSize));
        // The hasher may already have taken earlier chunks, so after a failure its state must be
        // dropped.
        if (!preadExactly(file, std::span(chunk.data(), want), offset)) return false;
        hasher.update(std::span<const unsigned char>(chunk.data(), want));
        offset += static_cast<std::int64_t>(want);
    }
    return true;
}

// Finishes a hasher of its own, whereas the overload above leaves the caller's open so that more
// bytes can follow.
std::optional<Sha256Digest> hashPrefix(const UniqueFd& file, std::int64_t length) {
    Sha256 hasher;
    if (!hashPrefix(file, length, hasher)) return std::nullopt;
    return hasher.finish();
}

// Both members are views into the block, whose buffer must outlive them.
struct BlockParts {
    std::string_view payload;
    std::span<const unsigned char> signature;
};

// Splits a block whose trailer has already given its length.
BlockParts splitBlock(std::span<const unsigned char> block) noexcept {
    // With 64 signature and 12 trailer bytes, a block of 276 bytes has a payload of 200. A block
    // under 76 bytes would wrap this unsigned subtraction, so the length must have been checked
    // before.
    const std::size_t payloadSize = block.size() - kP256SignatureSize - SignatureBlock::kTrailerSize;
    return {std::string_view(reinterpret_cast<const char*>(block.data()), payloadSize),
            block.subspan(payloadSize, kP256SignatureSize)};
}

// Checks payload and signature against the anchors; the content digest is the caller's.
std::optional<std::pair<SignedCodeFacts, const TeamTrustAnchor*>> checkPayload(const BlockParts& parts,
                                                                               const TrustAnchors& anchors) {
    // Until verify() succeeds these facts are mere claims; the team name serves just to pick the
    // anchor whose key has to confirm them.
    std::optional<SignedCodeFacts> facts = decodeSignaturePayload(parts.payload);
    if (!facts) return std::nullopt;
    const TeamTrustAnchor* anchor = anchors.find(facts->teamIdentifier);
    if (anchor == nullptr) return std::nullopt;
    const auto payloadBytes = std::span(reinterpret_cast<const unsigned char*>(parts.payload.data()), parts.payload.size());
    if (!anchor->publicKey().verify(payloadBytes, parts.signature)) return std::nullopt;
    return std::pair{std::move(*facts), anchor};
}

// The anchor's key goes into the result so that a cached copy can later be compared with the
// anchors then in force.
VerifiedSignature verified(const SignedCodeFacts& facts, const TeamTrustAnchor& anchor) {
    return {facts.identifier, facts.teamIdentifier, facts.cdhash, anchor.publicKeyBytes()};
}

// A write while we read could have mixed old and new bytes into what we hashed.
bool unchangedSince(const UniqueFd& file, const FileIdentity& before) noexcept {
    const std::optional<FileIdentity> now = VerificationCache::versionOf(file);
    // A version that can no longer be read counts as a change.
    return now && now->unmodified(before);
}

}  // namespace

std::vector<unsigned char> makeSignatureBlock(std::span<const unsigned char> content, std::string_view identifier,
                                              const P256PrivateKey& key) {
    // flags and version keep their defaults, 0 and 1. The team comes from the key itself, so a
    // block cannot name a team other than its signer's.
    const SignedCodeFacts facts{
        .identifier = std::string(identifier),
        .teamIdentifier = teamIdentifierOf(key.publicKey()),
        .cdhash = Sha256::hash(content),
    };
    const std::string payload = encodeSignaturePayload(facts);
    const P256Signature signature =
        key.sign(std::span(reinterpret_cast<const unsigned char*>(payload.data()), payload.size()));

    // The order of these appends is the layout that splitBlock takes apart.
    std::vector<unsigned char> block(payload.begin(), payload.end());
    block.insert(block.end(), signature.begin(), signature.end());
    block.insert(block.end(), SignatureBlock::kMagic.begin(), SignatureBlock::kMagic.end());
    // The length counts its own 4 bytes: a payload of 200 gives 200 + 64 + 8 + 4 = 276, written as
    // 00 00 01 14.
    const auto length = static_cast<std::uint32_t>(block.size() + 4);
    for (int shift = 24; shift >= 0; shift -= 8) block.push_back(static_cast<unsigned char>(length >> shift));
    return block;
}

std::optional<VerifiedSignature> verifySignedBytes(std::span<const unsigned char> bytes, const TrustAnchors& anchors,
                                                   std::size_t* contentSize) {
    try {
        // Must come before last(), which requires a span of at least that many bytes.
        if (bytes.size() < SignatureBlock::kTrailerSize) return std::nullopt;
        const std::optional<std::size_t> blockLength =
            signatureBlockLength(bytes.last(SignatureBlock::kTrailerSize), bytes.size());
        if (!blockLength) return std::nullopt;
        const std::size_t contentLength = bytes.size() - *blockLength;
        const auto checked = checkPayload(splitBlock(bytes.subspan(contentLength)), anchors);
        if (!checked) return std::nullopt;
        const Sha256Digest digest = Sha256::hash(bytes.first(contentLength));
        if (!constantTimeEqual(digest, checked->first.cdhash)) return std::nullopt;
        // Written on success alone; after a refusal the caller's value is as it was.
        if (contentSize != nullptr) *contentSize = contentLength;
        return verified(checked->first, *checked->second);
    } catch (const CryptoError&) {
        return std::nullopt;
    }
}

std::optional<VerifiedSignature> verifySignedFile(const UniqueFd& file, const TrustAnchors& anchors,
                                                  VerificationCache* cache) {
    std::optional<SignedFileDigests> checked = checkSignedFile(file, anchors, cache, SignedFileCheck::signatureOnly);
    if (!checked) return std::nullopt;
    return std::move(checked->signature);
}

// The whole file's digest comes from the same read as the signature: the content's hash
// state, carried on over the block already in memory, is the whole file's.
std::optional<SignedFileDigests> checkSignedFile(const UniqueFd& file, const TrustAnchors& anchors,
                                                 VerificationCache* cache, SignedFileCheck check) {
    const bool withWholeFile = check == SignedFileCheck::withWholeFileDigest;
    try {
        const std::optional<FileIdentity> before = VerificationCache::versionOf(file);
        // The minimum is 2 + 64 + 12 = 78 bytes, which also keeps the trailer's offset below from
        // going negative.
        if (!before || before->size < static_cast<std::int64_t>(SignatureBlock::kMinimumBlockSize)) return std::nullopt;

        if (cache != nullptr) {
            if (std::optional<VerifiedSignature> known = cache->findSignature(*before)) {
                const TeamTrustAnchor* anchor = anchors.find(known->teamIdentifier);
                // The cached answer holds while the present anchors still have the same key for
                // that team. If the key differs or the team is gone, the full check below decides.
                const bool trusted = anchor != nullptr && constantTimeEqual(anchor->publicKeyBytes(), known->anchorKey);
                if (trusted && !withWholeFile) return SignedFileDigests{std::move(*known), std::nullopt};
                if (trusted) {
                    // When the signature is cached but the digest is not, control falls through to
                    // the full read, which yields both.
                    if (std::optional<Sha256Digest> digest = cache->findDigest(*before)) {
                        return SignedFileDigests{std::move(*known), digest};
                    }
                }
            }
        }

        const auto fileSize = static_cast<std::uint64_t>(before->size);
        std::array<unsigned char, SignatureBlock::kTrailerSize> trailer{};
        if (!preadExactly(file, trailer, before->size - static_cast<std::int64_t>(trailer.size()))) return std::nullopt;
        const std::optional<std::size_t> blockLength = signatureBlockLength(trailer, fileSize);
        if (!blockLength) return std::nullopt;
        const std::int64_t contentLength = before->size - static_cast<std::int64_t>(*blockLength);

        std::vector<unsigned char> block(*blockLength);
        if (!preadExactly(file, block, contentLength)) return std::nullopt;
        // The signature is checked before the content is hashed: a forged block costs one
        // verification, not a read of the whole file.
        const auto checked = checkPayload(splitBlock(block), anchors);
        if (!checked) return std::nullopt;
        Sha256 hasher;
        if (!hashPrefix(file, contentLength, hasher)) return std::nullopt;
        std::optional<Sha256Digest> wholeDigest;
        if (withWholeFile) {
            // Branched before finish(), while the state stands at the end of the content. Feeding
            // the block to hasher itself would spoil the digest that is compared with cdhash.
            Sha256 wholeFile = hasher.branch();
            wholeFile.update(block);
            wholeDigest = wholeFile.finish();
        }
        const Sha256Digest digest = hasher.finish();
        if (!constantTimeEqual(digest, checked->first.cdhash)) return std::nullopt;

        // A write while we read could have mixed old and new bytes into the digest.
        if (!unchangedSince(file, *before)) return std::nullopt;

        VerifiedSignature result = verified(checked->first, *checked->second);
        if (cache != nullptr) {
            // Refusals return earlier and are not stored, so a refused file is examined again next
            // time.
            cache->storeSignature(*before, result);
            if (wholeDigest) cache->storeDigest(*before, *wholeDigest);
        }
        return SignedFileDigests{std::move(result), wholeDigest};
    } catch (const CryptoError&) {
        return std::nullopt;
    }
}

// The count is never reset, so a test has to compare two readings.
std::uint64_t signedFileBytesReadForTesting() noexcept { return bytesRead.load(std::memory_order_relaxed); }

std::optional<Sha256Digest> wholeFileDigest(const UniqueFd& file, VerificationCache* cache) {
    try {
        const std::optional<FileIdentity> before = VerificationCache::versionOf(file);
        if (!before) return std::nullopt;
        if (cache != nullptr) {
            if (std::optional<Sha256Digest> known = cache->findDigest(*before)) return known;
        }
        // An empty file is valid here and gives the SHA-256 of no bytes.
        const std::optional<Sha256Digest> digest = hashPrefix(file, before->size);
        if (!digest || !unchangedSince(file, *before)) return std::nullopt;
        if (cache != nullptr) cache->storeDigest(*before, *digest);
        return digest;
    } catch (const CryptoError&) {
        return std::nullopt;
    }
}

}  // namespace hushwarden
