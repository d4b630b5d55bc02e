/*
 * Keeps what was learned about file versions in a map bounded by a capacity, evicting the least
 * recently used entry when a new one needs room. Callers obtain a FileIdentity from versionOf,
 * look it up, and store a result after a miss; a store is dropped silently unless the file has
 * settled. A signature and a digest of the same version share one entry. The mutex guards the map
 * and the use counter, which lookups advance too.
 */
#include "platform/codesign/VerificationCache.h"

#include <algorithm>
#include <ctime>
#include <sys/stat.h>

namespace hushwarden {

namespace {

bool isSettled(const FileIdentity& version, const timespec& now) noexcept {
    constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
    const auto nanoseconds = [](std::int64_t seconds, std::int64_t fraction) {
        return seconds * kNanosecondsPerSecond + fraction;
    };
    // The later of the two times counts. For a newest time of 1000.5 s, a clock at 1001.4 s is 0.9
    // s later and not settled, while 1001.5 s is. A file time ahead of the clock gives a negative
    // difference and is not settled either.
    const std::int64_t newest = std::max(nanoseconds(version.modifiedSeconds, version.modifiedNanoseconds),
                                         nanoseconds(version.changedSeconds, version.changedNanoseconds));
    // A full second after the last change, no write of the same clock tick can follow.
    return nanoseconds(now.tv_sec, now.tv_nsec) - newest >= kNanosecondsPerSecond;
}

}  // namespace

std::optional<timespec> VerificationCache::systemWallClock() noexcept {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return std::nullopt;
    return now;
}

// A capacity of 0 becomes 1, so slotFor, when it finds the map full, has at least one entry to
// evict.
VerificationCache::VerificationCache(std::size_t capacity, WallClock now)
    : capacity_(std::max<std::size_t>(capacity, 1)), now_(now) {}

bool VerificationCache::isSettledNow(const FileIdentity& version) const noexcept {
    const std::optional<timespec> now = now_();
    // An unreadable clock counts as not settled, which means nothing is stored.
    return now && isSettled(version, *now);
}

std::optional<FileIdentity> VerificationCache::versionOf(const UniqueFd& file) noexcept {
    std::optional<FileIdentity> identity = FileIdentity::ofDescriptor(file);
    if (!identity || !S_ISREG(identity->mode)) return std::nullopt;
    return identity;
}

// The mode stays out of the key, but changing it moves the change time and so still gives a new
// key.
VerificationCache::Key VerificationCache::keyOf(const FileIdentity& version) noexcept {
    return {version.device,          version.inode,          version.size,
            version.modifiedSeconds, version.modifiedNanoseconds, version.changedSeconds,
            version.changedNanoseconds};
}

std::optional<VerifiedSignature> VerificationCache::findSignature(const FileIdentity& version) const {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(keyOf(version));
    // An entry may hold just a digest, which is a miss here and does not refresh its use. A hit
    // returns a copy, so the caller can keep it after the lock is released.
    if (found == entries_.end() || !found->second.signature) return std::nullopt;
    found->second.lastUse = ++clock_;
    return found->second.signature;
}

std::optional<Sha256Digest> VerificationCache::findDigest(const FileIdentity& version) const {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(keyOf(version));
    if (found == entries_.end() || !found->second.digest) return std::nullopt;
    found->second.lastUse = ++clock_;
    return found->second.digest;
}

// Finds or creates the entry of a version and marks it as just used. The caller must hold mutex_
// and finish with the reference before releasing it, since a later call may erase the entry.
VerificationCache::Entry& VerificationCache::slotFor(const FileIdentity& version) {
    const Key key = keyOf(version);
    auto found = entries_.find(key);
    if (found == entries_.end()) {
        if (entries_.size() >= capacity_) {
            // Each use takes a new value of clock_, so no two entries tie. The scan is linear in
            // the number of entries and runs when a new version meets a full map.
            const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
                return a.second.lastUse < b.second.lastUse;
            });
            entries_.erase(oldest);
        }
        found = entries_.emplace(key, Entry{version, std::nullopt, std::nullopt, 0}).first;
    }
    found->second.lastUse = ++clock_;
    return found->second;
}

void VerificationCache::storeSignature(const FileIdentity& version, const VerifiedSignature& signature) {
    if (!isSettledNow(version)) return;
    const std::lock_guard lock(mutex_);
    // Assigns one half of the entry, so a digest stored earlier for this version is kept.
    slotFor(version).signature = signature;
}

void VerificationCache::storeDigest(const FileIdentity& version, const Sha256Digest& digest) {
    if (!isSettledNow(version)) return;
    const std::lock_guard lock(mutex_);
    slotFor(version).digest = digest;
}

void VerificationCache::clear() {
    const std::lock_guard lock(mutex_);
    entries_.clear();
}

std::size_t VerificationCache::size() const {
    const std::lock_guard lock(mutex_);
    return entries_.size();
}

std::vector<VerificationCache::Record> VerificationCache::records() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::pair<std::uint64_t, Record>> byUse;
    for (const auto& [key, entry] : entries_) {
        byUse.push_back({entry.lastUse, {entry.version, entry.signature, entry.digest}});
    }
    // Compares the use counters alone, as Record has no ordering of its own.
    std::sort(byUse.begin(), byUse.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Record> out;
    for (auto& [use, record] : byUse) out.push_back(std::move(record));
    return out;
}

void VerificationCache::restore(const std::vector<Record>& records) {
    const std::lock_guard lock(mutex_);
    for (const Record& record : records) {
        // An empty record is skipped before slotFor, where it could push out an entry that does
        // hold something.
        if (!record.signature && !record.digest) continue;
        // Going through slotFor in the order of records() rebuilds the order of use. With capacity
        // 2 and an empty cache, restoring A, B, C evicts A and leaves C the newest.
        Entry& entry = slotFor(record.version);
        if (record.signature) entry.signature = record.signature;
        if (record.digest) entry.digest = record.digest;
    }
}

std::shared_ptr<VerificationCache> VerificationCache::shared() {
    static const std::shared_ptr<VerificationCache> cache = std::make_shared<VerificationCache>();
    return cache;
}

}  // namespace hushwarden
