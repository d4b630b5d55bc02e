/*
 * Keeps items in an ordered map and runs each interface call through the same gates in the same
 * order: the lock, beginCall for an injected failure, the argument checks, beginWrite for a crash
 * where the call changes something, and only then the work on entries_. A second map, undurable_,
 * holds the older version of items whose latest update a crash may still undo, and reopen moves
 * those versions back. Fault thresholds are absolute numbers compared with calls_ and writes_,
 * which reopen does not reset. The raw seams take the lock but skip the gates.
 */
#include "platform/keychain/InMemoryItemStore.h"

#include <algorithm>

namespace hushwarden::testing {

namespace {

// An item longer than cap comes back with one byte more than cap, so a caller can tell too long
// from exactly full: with cap 1024, 1024 bytes give 1024 and 2000 give 1025. The sum cannot
// overflow, because it is only formed when data.size() is greater than cap.
SecretBytes capped(const SecretBytes& data, std::size_t cap) {
    const std::size_t keep = data.size() > cap ? cap + 1 : data.size();
    return SecretBytes::copyOf(data.expose().first(keep));
}

InMemoryItemStore::ItemKey keyOf(std::string_view service, std::string_view account) {
    return {std::string(service), std::string(account)};
}

}  // namespace

std::optional<std::int32_t> InMemoryItemStore::beginCall() {
    ++calls_;
    // calls_ already includes this call, so the stored number names the call itself. The status is
    // read out before reset destroys it.
    if (failingCall_ && failingCall_->first == calls_) {
        const std::int32_t status = failingCall_->second;
        failingCall_.reset();
        return status;
    }
    return std::nullopt;
}

std::optional<std::int32_t> InMemoryItemStore::beginWrite() {
    ++writes_;
    // crashed_ latches: once a write passes the threshold, later ones fail until reopen. With
    // writes_ at 2, stopAfterWrites(1) stores 3, so write 3 goes through and write 4 crashes. A
    // refused write is still counted.
    if (lastWriteBeforeCrash_ && writes_ > *lastWriteBeforeCrash_) crashed_ = true;
    if (crashed_) return KeychainStatus::ioFailure;
    return std::nullopt;
}

std::int32_t InMemoryItemStore::add(std::string_view service, std::string_view account, std::string_view label,
                                    ItemAccessibility accessibility, std::span<const unsigned char> data) {
    const std::lock_guard lock(mutex_);
    if (const auto injected = beginCall()) return *injected;
    if (!validName(service) || !validName(account) || !validLabel(label) || !validAccessibility(accessibility)) {
        return KeychainStatus::invalidParameter;
    }
    // The crash is checked before the lookup, so a crashed store answers ioFailure even for an
    // item that already exists.
    if (const auto crash = beginWrite()) return *crash;
    const auto found = entries_.find(keyOf(service, account));
    if (found != entries_.end()) {
        return found->second.malformed ? KeychainStatus::malformedItem : KeychainStatus::duplicateItem;
    }
    entries_.emplace(keyOf(service, account), Entry{std::string(label), accessibility, SecretBytes::copyOf(data)});
    undurable_.erase(keyOf(service, account));
    return KeychainStatus::success;
}

std::int32_t InMemoryItemStore::update(std::string_view service, std::string_view account, std::string_view label,
                                       std::span<const unsigned char> data) {
    const std::lock_guard lock(mutex_);
    return updateEntry(service, account, label, data, true);
}

std::int32_t InMemoryItemStore::updateUntilNextWrite(std::string_view service, std::string_view account,
                                                     std::string_view label, std::span<const unsigned char> data) {
    const std::lock_guard lock(mutex_);
    return updateEntry(service, account, label, data, false);
}

// Both public callers hold mutex_, which is not recursive, so this must not lock again. An update
// leaves the accessibility as it was.
std::int32_t InMemoryItemStore::updateEntry(std::string_view service, std::string_view account, std::string_view label,
                                            std::span<const unsigned char> data, bool durable) {
    if (const auto injected = beginCall()) return *injected;
    if (!validName(service) || !validName(account) || !validLabel(label)) return KeychainStatus::invalidParameter;
    if (const auto crash = beginWrite()) return *crash;
    const auto found = entries_.find(keyOf(service, account));
    if (found == entries_.end()) return KeychainStatus::itemNotFound;
    if (found->second.malformed) return KeychainStatus::malformedItem;
    // Only the first undurable update since the last durable write saves a version. For data 0,
    // then 1, then 2, the saved version stays 0, since 1 never became durable. A durable update
    // drops the saved version instead.
    if (durable) {
        undurable_.erase(found->first);
    } else if (!undurable_.contains(found->first)) {
        // The last durable data is what a crash brings back.
        undurable_.emplace(found->first, Entry{found->second.label, found->second.accessibility,
                                               SecretBytes::copyOf(found->second.data.expose())});
    }
    found->second.label = std::string(label);
    found->second.data = SecretBytes::copyOf(data);
    return KeychainStatus::success;
}

ItemCopyResult InMemoryItemStore::copy(std::string_view service, std::string_view account, std::size_t cap) {
    const std::lock_guard lock(mutex_);
    if (const auto injected = beginCall()) return {*injected, std::nullopt};
    if (!validName(service) || !validName(account)) return {KeychainStatus::invalidParameter, std::nullopt};
    const auto found = entries_.find(keyOf(service, account));
    if (found == entries_.end()) return {KeychainStatus::itemNotFound, std::nullopt};
    if (found->second.malformed) return {KeychainStatus::malformedItem, std::nullopt};
    return {KeychainStatus::success,
            StoredItem{found->second.label, found->second.accessibility, capped(found->second.data, cap)}};
}

ItemListResult InMemoryItemStore::copyAll(std::string_view service, std::size_t maxItems, std::size_t perItemCap) {
    const std::lock_guard lock(mutex_);
    if (const auto injected = beginCall()) return {*injected, {}, {}};
    if (!validName(service)) return {KeychainStatus::invalidParameter, {}, {}};
    ItemListResult result;
    for (const auto& [key, entry] : entries_) {
        if (key.service != service) continue;
        // Lets one item more than maxItems through, so a caller can notice the excess: with
        // maxItems 2 and five matching items, three are returned. The limit is tested before the
        // malformed flag, so a malformed item past that point is not reported, while one before it
        // discards the whole list.
        if (result.items.size() > maxItems) break;
        if (entry.malformed) return {KeychainStatus::malformedItem, {}, {}};
        result.items.push_back(capped(entry.data, perItemCap));
        result.accounts.push_back(key.account);
    }
    if (result.items.empty()) result.status = KeychainStatus::itemNotFound;
    return result;
}

std::int32_t InMemoryItemStore::remove(std::string_view service, std::string_view account) {
    const std::lock_guard lock(mutex_);
    if (const auto injected = beginCall()) return *injected;
    if (!validName(service) || !validName(account)) return KeychainStatus::invalidParameter;
    if (const auto crash = beginWrite()) return *crash;
    const auto found = entries_.find(keyOf(service, account));
    if (found == entries_.end()) return KeychainStatus::itemNotFound;
    if (found->second.malformed) return KeychainStatus::malformedItem;
    // found->first lives in the node that the next line destroys, so the saved version has to go
    // first.
    undurable_.erase(found->first);
    entries_.erase(found);
    return KeychainStatus::success;
}

void InMemoryItemStore::failCall(std::size_t n, std::int32_t status) {
    const std::lock_guard lock(mutex_);
    // Replaces a failure armed earlier that has not fired. An n of 0 names a number already
    // passed, so it does not fire.
    failingCall_ = std::pair(calls_ + n, status);
}

void InMemoryItemStore::stopAfterWrites(std::size_t n) {
    const std::lock_guard lock(mutex_);
    // crashed_ is not touched here: even with n of 0, crashed() stays false until the next write
    // arrives and is refused.
    lastWriteBeforeCrash_ = writes_ + n;
}

void InMemoryItemStore::reopen() {
    const std::lock_guard lock(mutex_);
    crashed_ = false;
    failingCall_.reset();
    lastWriteBeforeCrash_.reset();
    // Replaces the current version whole, label as well as data. The clear below drops the
    // moved-from entries, so a second reopen does not write them over the items.
    for (auto& [key, before] : undurable_) entries_.insert_or_assign(key, std::move(before));
    undurable_.clear();
}

bool InMemoryItemStore::crashed() const {
    const std::lock_guard lock(mutex_);
    return crashed_;
}

std::size_t InMemoryItemStore::callCount() const {
    const std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t InMemoryItemStore::writeCount() const {
    const std::lock_guard lock(mutex_);
    return writes_;
}

std::vector<InMemoryItemStore::ItemKey> InMemoryItemStore::items() const {
    const std::lock_guard lock(mutex_);
    std::vector<ItemKey> keys;
    keys.reserve(entries_.size());
    for (const auto& entry : entries_) keys.push_back(entry.first);
    return keys;
}

std::optional<SecretBytes> InMemoryItemStore::rawData(std::string_view service, std::string_view account) const {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(keyOf(service, account));
    if (found == entries_.end()) return std::nullopt;
    return found->second.data.clone();
}

std::optional<std::string> InMemoryItemStore::rawLabel(std::string_view service, std::string_view account) const {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(keyOf(service, account));
    if (found == entries_.end()) return std::nullopt;
    return found->second.label;
}

void InMemoryItemStore::setRawData(std::string_view service, std::string_view account,
                                   std::span<const unsigned char> data) {
    const std::lock_guard lock(mutex_);
    // Creates the entry when the key is new; an existing one keeps its label and accessibility.
    Entry& entry = entries_[keyOf(service, account)];
    entry.data = SecretBytes::copyOf(data);
    entry.malformed = false;
    // Without this, reopen would put an older version back over the bytes just set.
    undurable_.erase(keyOf(service, account));
}

void InMemoryItemStore::eraseRaw(std::string_view service, std::string_view account) {
    const std::lock_guard lock(mutex_);
    entries_.erase(keyOf(service, account));
    undurable_.erase(keyOf(service, account));
}

void InMemoryItemStore::markMalformed(std::string_view service, std::string_view account) {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(keyOf(service, account));
    if (found != entries_.end()) found->second.malformed = true;
}

}  // namespace hushwarden::testing
