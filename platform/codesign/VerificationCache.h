#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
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
#include "platform/files/FileIdentity.h"

namespace hushwarden {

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
//
// A version is keyed by device, inode, size and both times of its FileIdentity. Rewriting
// the bytes in place moves the change time, which no unprivileged caller can set back;
// replacing the file changes the inode. So while all of these stay the same, the bytes do
// too.
class VerificationCache final {
public:
    // The wall clock (CLOCK_REALTIME, the clock of file times); nothing when it cannot be read.
    using WallClock = std::optional<timespec> (*)() noexcept;
    [[nodiscard]] static std::optional<timespec> systemWallClock() noexcept;

    // `now` is for tests that let a file settle without waiting a second.
    explicit VerificationCache(std::size_t capacity = 256, WallClock now = systemWallClock);

    // The identity of a regular file; nothing when fstat fails or the descriptor is
    // anything else.
    [[nodiscard]] static std::optional<FileIdentity> versionOf(const UniqueFd& file) noexcept;

    [[nodiscard]] std::optional<VerifiedSignature> findSignature(const FileIdentity& version) const;
    [[nodiscard]] std::optional<Sha256Digest> findDigest(const FileIdentity& version) const;

    // A file whose timestamps are younger than one second is never stored: file times
    // have the granularity of a clock tick, so a second write in the same tick would
    // leave the version unchanged while the bytes differ.
    void storeSignature(const FileIdentity& version, const VerifiedSignature& signature);
    void storeDigest(const FileIdentity& version, const Sha256Digest& digest);
    // That rule, for others that remember what one file version was found to be.
    [[nodiscard]] bool isSettledNow(const FileIdentity& version) const noexcept;

    void clear();
    [[nodiscard]] std::size_t size() const;

    // What one file version is known to be, for keeping the cache across runs of a
    // short-lived program.
    struct Record {
        FileIdentity version;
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
    // The fields of a FileIdentity that name one version of one file's bytes.
    using Key = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                           std::int64_t>;
    struct Entry {
        FileIdentity version;
        std::optional<VerifiedSignature> signature;
        std::optional<Sha256Digest> digest;
        std::uint64_t lastUse = 0;
    };

    [[nodiscard]] static Key keyOf(const FileIdentity& version) noexcept;
    Entry& slotFor(const FileIdentity& version);

    std::size_t capacity_;
    WallClock now_;
    mutable std::mutex mutex_;
    mutable std::uint64_t clock_ = 0;
    mutable std::map<Key, Entry> entries_;
};

}  // namespace hushwarden
