#pragma once

// The one frame of the store's protected operations. Included only by the store's own
// operation files, which instantiate it.

#include <string_view>
#include <utility>
#include <vector>

#include "core/store/SecureSecretStore.h"
#include "core/store/internal/StoreParts.h"

namespace hushwarden {

// What an operation has once the prompt is behind it: the lock, the state it was approved
// against, the owner's context, and the one way it changes the store.
class SecureSecretStore::ProtectedCommit {
public:
    ProtectedCommit(SecureSecretStore& store, const SecretStoreLock& heldLock, const VerifiedSecretState& approved,
                    const AuthenticationContext& owner, const Revalidation& revalidate) noexcept
        : lock(heldLock), state(approved), context(owner), store_(store), revalidate_(revalidate) {}

    // One record commit: the caller's checks first, so a throw of either stops the
    // operation before this item change.
    void commit(const VerifiedSecretState& base, const std::vector<StoredSecretEnvelope>& newRecords,
                const VerifiedStateLoader::ItemChange& change) {
        store_.revalidate(revalidate_);
        store_.parts_->loader.commit(lock, base, newRecords, change);
    }

    // The same for one record of an import that adds many (VerifiedStateLoader::commitAddition).
    [[nodiscard]] VerifiedSecretState commitAddition(const VerifiedSecretState& base, const StoredSecretEnvelope& added,
                                                     const VerifiedStateLoader::ItemChange& change,
                                                     SignedCatalog::Durability committed) {
        store_.revalidate(revalidate_);
        return store_.parts_->loader.commitAddition(lock, base, added, change, committed);
    }

    [[nodiscard]] StoreParts& parts() noexcept { return *store_.parts_; }

    const SecretStoreLock& lock;
    const VerifiedSecretState& state;
    const AuthenticationContext& context;

private:
    SecureSecretStore& store_;
    const Revalidation& revalidate_;
};

template <class Check, class Proceed>
auto SecureSecretStore::protectedOperation(std::string_view reason, const Revalidation& revalidate,
                                           const Check& check, Proceed&& proceed) {
    const SecretStoreLock lock = acquireStoreLock();
    const VerifiedSecretState first = parts_->loader.load(lock);
    return protectedOperationFrom(lock, first, reason, revalidate, check, std::forward<Proceed>(proceed));
}

template <class Check, class Proceed>
auto SecureSecretStore::protectedOperationFrom(const SecretStoreLock& lock, const VerifiedSecretState& first,
                                               std::string_view reason, const Revalidation& revalidate,
                                               const Check& check, Proceed&& proceed) {
    // The request is judged against the store before anyone is asked, so a request that
    // cannot succeed never prompts.
    check(first);
    const AuthenticationContext context = authenticate(reason);
    this->revalidate(revalidate);

    // The prompt may have been open for a while: what was approved is the store as it
    // was, and the same request judged against it.
    const VerifiedSecretState current = parts_->loader.load(lock);
    requireSameSnapshot(first, current);
    check(current);
    ProtectedCommit step(*this, lock, current, context, revalidate);
    return std::forward<Proceed>(proceed)(step);
}

}  // namespace hushwarden
