#include "platform/codesign/SignatureBlock.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/codesign/CodeSigningError.h"
#include "platform/crypto/ConstantTime.h"
#include "platform/crypto/CryptoError.h"

namespace hushwarden {

namespace {

constexpr std::size_t kHashChunkSize = 256 * 1024;

std::string lowerHex(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

// Only the lower-case form is accepted, so one digest has one text.
std::optional<Sha256Digest> digestFromLowerHex(std::string_view text) noexcept {
    if (text.size() != kSha256DigestSize * 2) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    Sha256Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = nibble(text[2 * i]);
        const int low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        digest[i] = static_cast<unsigned char>((high << 4) | low);
    }
    return digest;
}

std::uint32_t readBigEndian32(const unsigned char* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Reads exactly out.size() bytes at offset; false on an error or an early end.
bool preadExactly(const UniqueFd& file, std::span<unsigned char> out, std::int64_t offset) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(file.get(), out.data() + done, out.size() - done,
                                  static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<Sha256Digest> hashPrefix(const UniqueFd& file, std::int64_t length) {
    Sha256 hasher;
    std::vector<unsigned char> chunk(kHashChunkSize);
    std::int64_t offset = 0;
    while (offset < length) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length - offset, kHashChunkSize));
        if (!preadExactly(file, std::span(chunk.data(), want), offset)) return std::nullopt;
        hasher.update(std::span<const unsigned char>(chunk.data(), want));
        offset += static_cast<std::int64_t>(want);
    }
    return hasher.finish();
}

struct BlockParts {
    std::string_view payload;
    std::span<const unsigned char> signature;
};

// Splits a block whose trailer has already given its length.
BlockParts splitBlock(std::span<const unsigned char> block) noexcept {
    const std::size_t payloadSize = block.size() - kP256SignatureSize - SignatureBlock::kTrailerSize;
    return {std::string_view(reinterpret_cast<const char*>(block.data()), payloadSize),
            block.subspan(payloadSize, kP256SignatureSize)};
}

// The block length from a trailer, or nothing when the trailer is not ours or the length
// cannot describe a block inside a file of fileSize bytes.
std::optional<std::size_t> blockLengthFromTrailer(std::span<const unsigned char> trailer,
                                                  std::uint64_t fileSize) noexcept {
    if (trailer.size() != SignatureBlock::kTrailerSize) return std::nullopt;
    if (!std::equal(SignatureBlock::kMagic.begin(), SignatureBlock::kMagic.end(), trailer.begin())) return std::nullopt;
    const std::uint32_t length = readBigEndian32(trailer.data() + SignatureBlock::kMagic.size());
    if (length < SignatureBlock::kMinimumBlockSize || length > SignatureBlock::kMaximumBlockSize || length > fileSize) {
        return std::nullopt;
    }
    return length;
}

// Checks payload and signature against the anchors; the content digest is the caller's.
std::optional<std::pair<SignedCodeFacts, const TeamTrustAnchor*>> checkPayload(const BlockParts& parts,
                                                                               const TrustAnchors& anchors) {
    std::optional<SignedCodeFacts> facts = decodeSignaturePayload(parts.payload);
    if (!facts) return std::nullopt;
    const TeamTrustAnchor* anchor = anchors.find(facts->teamIdentifier);
    if (anchor == nullptr) return std::nullopt;
    const auto payloadBytes = std::span(reinterpret_cast<const unsigned char*>(parts.payload.data()), parts.payload.size());
    if (!anchor->publicKey().verify(payloadBytes, parts.signature)) return std::nullopt;
    return std::pair{std::move(*facts), anchor};
}

VerifiedSignature verified(const SignedCodeFacts& facts, const TeamTrustAnchor& anchor) {
    return {facts.identifier, facts.teamIdentifier, facts.cdhash, anchor.publicKeyBytes()};
}

// A write while we read could have mixed old and new bytes into what we hashed.
bool unchangedSince(const UniqueFd& file, const FileIdentity& before) noexcept {
    const std::optional<FileIdentity> now = VerificationCache::versionOf(file);
    return now && now->unmodified(before);
}

}  // namespace

std::string encodeSignaturePayload(const SignedCodeFacts& facts) {
    if (!isValidSigningIdentifier(facts.identifier) || !isValidTeamIdentifier(facts.teamIdentifier)) {
        throw CodeSigningError(CodeSigningError::Code::invalidIdentifier);
    }
    // Both rules admit only characters that JSON writes as they are, so the canonical form
    // is this concatenation with the keys in ascending order.
    std::string out;
    out += R"({"cdhash":")";
    out += lowerHex(facts.cdhash);
    out += R"(","flags":)";
    out += std::to_string(facts.flags);
    out += R"(,"identifier":")";
    out += facts.identifier;
    out += R"(","teamIdentifier":")";
    out += facts.teamIdentifier;
    out += R"(","version":)";
    out += std::to_string(facts.version);
    out += "}";
    return out;
}

std::optional<SignedCodeFacts> decodeSignaturePayload(std::string_view payload) {
    if (payload.size() > SignatureBlock::kMaximumPayloadSize) return std::nullopt;
    const nlohmann::json json = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object() || json.size() != 5) return std::nullopt;
    const auto text = [&json](const char* key) -> const std::string* {
        const auto found = json.find(key);
        return found != json.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
    };
    const auto number = [&json](const char* key) -> std::optional<std::uint64_t> {
        const auto found = json.find(key);
        if (found == json.end() || !found->is_number_unsigned()) return std::nullopt;
        return found->get<std::uint64_t>();
    };
    const std::string* cdhash = text("cdhash");
    const std::string* identifier = text("identifier");
    const std::string* team = text("teamIdentifier");
    const std::optional<std::uint64_t> flags = number("flags");
    const std::optional<std::uint64_t> version = number("version");
    if (cdhash == nullptr || identifier == nullptr || team == nullptr || !flags || !version) return std::nullopt;
    if (*flags != 0 || *version != SignatureBlock::kFormatVersion) return std::nullopt;
    if (!isValidSigningIdentifier(*identifier) || !isValidTeamIdentifier(*team)) return std::nullopt;
    const std::optional<Sha256Digest> digest = digestFromLowerHex(*cdhash);
    if (!digest) return std::nullopt;

    SignedCodeFacts facts{*identifier, *team, *digest, *flags, *version};
    if (encodeSignaturePayload(facts) != payload) return std::nullopt;
    return facts;
}

bool endsWithSignatureTrailer(std::span<const unsigned char> bytes) noexcept {
    if (bytes.size() < SignatureBlock::kTrailerSize) return false;
    return blockLengthFromTrailer(bytes.last(SignatureBlock::kTrailerSize), bytes.size()).has_value();
}

std::vector<unsigned char> makeSignatureBlock(std::span<const unsigned char> content, std::string_view identifier,
                                              const P256PrivateKey& key) {
    const SignedCodeFacts facts{
        .identifier = std::string(identifier),
        .teamIdentifier = teamIdentifierOf(key.publicKey()),
        .cdhash = Sha256::hash(content),
    };
    const std::string payload = encodeSignaturePayload(facts);
    const P256Signature signature =
        key.sign(std::span(reinterpret_cast<const unsigned char*>(payload.data()), payload.size()));

    std::vector<unsigned char> block(payload.begin(), payload.end());
    block.insert(block.end(), signature.begin(), signature.end());
    block.insert(block.end(), SignatureBlock::kMagic.begin(), SignatureBlock::kMagic.end());
    const auto length = static_cast<std::uint32_t>(block.size() + 4);
    for (int shift = 24; shift >= 0; shift -= 8) block.push_back(static_cast<unsigned char>(length >> shift));
    return block;
}

std::optional<VerifiedSignature> verifySignedBytes(std::span<const unsigned char> bytes, const TrustAnchors& anchors,
                                                   std::size_t* contentSize) {
    try {
        if (bytes.size() < SignatureBlock::kTrailerSize) return std::nullopt;
        const std::optional<std::size_t> blockLength =
            blockLengthFromTrailer(bytes.last(SignatureBlock::kTrailerSize), bytes.size());
        if (!blockLength) return std::nullopt;
        const std::size_t contentLength = bytes.size() - *blockLength;
        const auto checked = checkPayload(splitBlock(bytes.subspan(contentLength)), anchors);
        if (!checked) return std::nullopt;
        const Sha256Digest digest = Sha256::hash(bytes.first(contentLength));
        if (!constantTimeEqual(digest, checked->first.cdhash)) return std::nullopt;
        if (contentSize != nullptr) *contentSize = contentLength;
        return verified(checked->first, *checked->second);
    } catch (const CryptoError&) {
        return std::nullopt;
    }
}

std::optional<VerifiedSignature> verifySignedFile(const UniqueFd& file, const TrustAnchors& anchors,
                                                  VerificationCache* cache) {
    try {
        const std::optional<FileIdentity> before = VerificationCache::versionOf(file);
        if (!before || before->size < static_cast<std::int64_t>(SignatureBlock::kMinimumBlockSize)) return std::nullopt;

        if (cache != nullptr) {
            if (std::optional<VerifiedSignature> known = cache->findSignature(*before)) {
                const TeamTrustAnchor* anchor = anchors.find(known->teamIdentifier);
                if (anchor != nullptr && constantTimeEqual(anchor->publicKeyBytes(), known->anchorKey)) return known;
            }
        }

        const auto fileSize = static_cast<std::uint64_t>(before->size);
        std::array<unsigned char, SignatureBlock::kTrailerSize> trailer{};
        if (!preadExactly(file, trailer, before->size - static_cast<std::int64_t>(trailer.size()))) return std::nullopt;
        const std::optional<std::size_t> blockLength = blockLengthFromTrailer(trailer, fileSize);
        if (!blockLength) return std::nullopt;
        const std::int64_t contentLength = before->size - static_cast<std::int64_t>(*blockLength);

        std::vector<unsigned char> block(*blockLength);
        if (!preadExactly(file, block, contentLength)) return std::nullopt;
        // The signature is checked before the content is hashed: a forged block costs one
        // verification, not a read of the whole file.
        const auto checked = checkPayload(splitBlock(block), anchors);
        if (!checked) return std::nullopt;
        const std::optional<Sha256Digest> digest = hashPrefix(file, contentLength);
        if (!digest || !constantTimeEqual(*digest, checked->first.cdhash)) return std::nullopt;

        // A write while we read could have mixed old and new bytes into the digest.
        if (!unchangedSince(file, *before)) return std::nullopt;

        VerifiedSignature result = verified(checked->first, *checked->second);
        if (cache != nullptr) cache->storeSignature(*before, result);
        return result;
    } catch (const CryptoError&) {
        return std::nullopt;
    }
}

std::optional<Sha256Digest> wholeFileDigest(const UniqueFd& file, VerificationCache* cache) {
    try {
        const std::optional<FileIdentity> before = VerificationCache::versionOf(file);
        if (!before) return std::nullopt;
        if (cache != nullptr) {
            if (std::optional<Sha256Digest> known = cache->findDigest(*before)) return known;
        }
        const std::optional<Sha256Digest> digest = hashPrefix(file, before->size);
        if (!digest || !unchangedSince(file, *before)) return std::nullopt;
        if (cache != nullptr) cache->storeDigest(*before, *digest);
        return digest;
    } catch (const CryptoError&) {
        return std::nullopt;
    }
}

}  // namespace hushwarden
