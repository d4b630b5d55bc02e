#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/codesign/TeamIdentity.h"
#include "platform/codesign/VerificationCache.h"
#include "platform/crypto/P256.h"
#include "platform/crypto/Sha256.h"

namespace hushwarden {

// The signature block appended after the last byte of a program (the loader ignores
// trailing bytes) or of a sealed manifest:
//
//   content | payload (canonical JSON) | signature (64 bytes, r || s) | "hwsig-v1" | length
//
// The payload is {"cdhash","flags","identifier","teamIdentifier","version"}, cdhash the
// SHA-256 of every content byte, the signature the team key's ECDSA P-256 over the
// SHA-256 of the payload, and length the whole block in 4 bytes big-endian. The trailer is
// the last 12 bytes, so a byte appended after it leaves the file unsigned.
namespace SignatureBlock {

inline constexpr std::string_view kMagic = "hwsig-v1";
inline constexpr std::size_t kTrailerSize = kMagic.size() + 4;
inline constexpr std::size_t kMaximumPayloadSize = 4096;
inline constexpr std::size_t kMinimumBlockSize = 2 + kP256SignatureSize + kTrailerSize;
inline constexpr std::size_t kMaximumBlockSize = kMaximumPayloadSize + kP256SignatureSize + kTrailerSize;
inline constexpr std::uint64_t kFormatVersion = 1;

}  // namespace SignatureBlock

// What a signature block states. flags is reserved and must be 0.
struct SignedCodeFacts {
    std::string identifier;
    std::string teamIdentifier;
    Sha256Digest cdhash{};
    std::uint64_t flags = 0;
    std::uint64_t version = SignatureBlock::kFormatVersion;

    friend bool operator==(const SignedCodeFacts&, const SignedCodeFacts&) = default;
};

// Canonical JSON of the payload; throws CodeSigningError::invalidIdentifier for an
// identifier or team that breaks its rule.
[[nodiscard]] std::string encodeSignaturePayload(const SignedCodeFacts& facts);

// The payload's facts, or nothing unless the text is exactly the canonical encoding of
// valid facts (no other key, order, spacing, escape or number form), so one set of facts
// has one signed form.
[[nodiscard]] std::optional<SignedCodeFacts> decodeSignaturePayload(std::string_view payload);

// The length of the whole block that a trailer (the last kTrailerSize bytes of a file of
// fileSize bytes) announces, or nothing when the trailer is not ours or the length cannot
// describe a block inside that file.
[[nodiscard]] std::optional<std::size_t> signatureBlockLength(std::span<const unsigned char> trailer,
                                                              std::uint64_t fileSize) noexcept;

// True when the bytes end in something shaped like a signature trailer.
[[nodiscard]] bool endsWithSignatureTrailer(std::span<const unsigned char> bytes) noexcept;

// The block that signs `content` as `identifier` for the key's team.
[[nodiscard]] std::vector<unsigned char> makeSignatureBlock(std::span<const unsigned char> content,
                                                            std::string_view identifier, const P256PrivateKey& key);

// A signed file held in memory (a manifest read once, so the bytes checked are the bytes
// used). On success contentSize is the length of the part before the block.
[[nodiscard]] std::optional<VerifiedSignature> verifySignedBytes(std::span<const unsigned char> bytes,
                                                                 const TrustAnchors& anchors,
                                                                 std::size_t* contentSize = nullptr);

// A signed file through its descriptor (a program, or /proc/PID/exe of a running one). The
// file is read with pread and its version must not change while it is read. A cached
// answer for the same version and the same anchor key is used without reading.
[[nodiscard]] std::optional<VerifiedSignature> verifySignedFile(const UniqueFd& file, const TrustAnchors& anchors,
                                                                VerificationCache* cache);

// SHA-256 of a whole file (the unique hash of a platform program), cached the same way.
[[nodiscard]] std::optional<Sha256Digest> wholeFileDigest(const UniqueFd& file, VerificationCache* cache);

// What a check of a signed program gives: its signature alone, or also the SHA-256 of the
// whole file (what a sealed manifest lists), from the same one read of the file.
enum class SignedFileCheck { signatureOnly, withWholeFileDigest };

struct SignedFileDigests {
    VerifiedSignature signature;
    // Present exactly for SignedFileCheck::withWholeFileDigest.
    std::optional<Sha256Digest> wholeFile;
};
// As verifySignedFile, with what `check` asks for; both cached together.
[[nodiscard]] std::optional<SignedFileDigests> checkSignedFile(const UniqueFd& file, const TrustAnchors& anchors,
                                                               VerificationCache* cache, SignedFileCheck check);

// Every byte the checks above have read from files in this process: a test's way of
// telling that a program was read once.
[[nodiscard]] std::uint64_t signedFileBytesReadForTesting() noexcept;

}  // namespace hushwarden
