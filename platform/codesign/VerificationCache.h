#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/crypto/P256.h"
#include "platform/crypto/Sha256.h"

namespace hushwarden {

// One version of one file as the kernel describes it. Rewriting the bytes in place moves
// the change time, which no unprivileged caller can set back; replacing the file changes
// the inode. So while all of these stay the same, the bytes do too.
struct FileVersion {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;

    // Nothing when fstat fails or the descriptor is not a regular file.
    [[nodiscard]] static std::optional<FileVersion> of(const UniqueFd& file) noexcept;

    friend auto operator<=>(const FileVersion&, const FileVersion&) = default;
};

// What a successful check of one file version established.
struct VerifiedSignature {
    std::string identifier;
    std::string teamIdentifier;
    Sha256Digest cdhash{};
    // The key the signature was checked with: a cached answer counts only for a verifier
    // that still trusts exactly this key under that team.
    P256PublicKeyBytes anchorKey{};
};

// Remembers verified signatures and whole-file digests by file version, so a release does
// not hash a program that has not changed since it was last verified. Only successes are
// kept. Safe to share between threads.
class VerificationCache final {
public:
    explicit VerificationCache(std::size_t capacity = 256);

    [[nodiscard]] std::optional<VerifiedSignature> findSignature(const FileVersion& version) const;
    [[nodiscard]] std::optional<Sha256Digest> findDigest(const FileVersion& version) const;

    // A file whose timestamps are younger than one second is never stored: file times
    // have the granularity of a clock tick, so a second write in the same tick would
    // leave the version unchanged while the bytes differ.
    void storeSignature(const FileVersion& version, const VerifiedSignature& signature);
    void storeDigest(const FileVersion& version, const Sha256Digest& digest);

    void clear();
    [[nodiscard]] std::size_t size() const;

    // What one file version is known to be, for keeping the cache across runs of a
    // short-lived program.
    struct Record {
        FileVersion version;
        std::optional<VerifiedSignature> signature;
        std::optional<Sha256Digest> digest;
    };
    // Least recently used first.
    [[nodiscard]] std::vector<Record> records() const;
    // Adds records read back from where records() put them; they were settled when first
    // stored. Records beyond the capacity push out the oldest.
    void restore(const std::vector<Record>& records);

    // The cache of this process, created on first use.
    [[nodiscard]] static std::shared_ptr<VerificationCache> shared();

private:
    struct Entry {
        std::optional<VerifiedSignature> signature;
        std::optional<Sha256Digest> digest;
        std::uint64_t lastUse = 0;
    };

    Entry& slotFor(const FileVersion& version);

    std::size_t capacity_;
    mutable std::mutex mutex_;
    mutable std::uint64_t clock_ = 0;
    mutable std::map<FileVersion, Entry> entries_;
};

}  // namespace hushwarden
