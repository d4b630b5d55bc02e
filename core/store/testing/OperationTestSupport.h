#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/testing/StoreTestSupport.h"

// Shared by the tests of the protected operations: the real operations driven through a
// StoreWorld, a revalidation check that can be told to fail, and ways to see what a shell
// would receive.
namespace hushwarden::store_test {

using Level = SecretReleaseProtectionLevel;

inline const SecureSecretStore::RevalidationCheck noCheck = [] {};

// What a caller's revalidation check throws in these tests: not a store error, so a test
// can tell that it reached the caller unchanged.
class CheckFailed final : public std::runtime_error {
public:
    CheckFailed() : std::runtime_error("the caller's preconditions changed") {}
};

// A revalidation check that counts its runs and fails on run `failOn` (1 = the first),
// noting how many item writes had happened by then.
class ScriptedCheck {
public:
    explicit ScriptedCheck(const testing::InMemoryItemStore& items, std::optional<std::size_t> failOn = std::nullopt)
        : items_(items), failOn_(failOn) {}

    [[nodiscard]] SecureSecretStore::RevalidationCheck check() {
        return [this] {
            ++runs_;
            if (failOn_ && runs_ == *failOn_) {
                writesWhenFailed_ = items_.writeCount();
                throw CheckFailed();
            }
        };
    }

    [[nodiscard]] std::size_t runs() const noexcept { return runs_; }
    [[nodiscard]] std::optional<std::size_t> writesWhenFailed() const noexcept { return writesWhenFailed_; }

private:
    const testing::InMemoryItemStore& items_;
    std::optional<std::size_t> failOn_;
    std::size_t runs_ = 0;
    std::optional<std::size_t> writesWhenFailed_;
};

inline SecretMetadata createVariable(StoreWorld& world, std::string_view name, std::string_view value,
                                     SecretAccessPolicy policy = SecretAccessPolicy::global()) {
    world.authenticator.willSucceed();
    return world.store.create({.name = std::string(name),
                               .value = SecretBytes::copyOf(value),
                               .accessPolicy = policy},
                              "add a variable", noCheck);
}

inline void changeLevel(StoreWorld& world, Level level) {
    world.authenticator.willSucceed();
    world.store.setReleaseProtection(level, "change release protection");
}

// The folder a test shell works in, and a policy limited to exactly that folder.
inline ScopedDirectory shellFolder() { return ScopedDirectory("/work/project", 42, 7001); }
inline SecretAccessPolicy shellFolderPolicy() {
    return SecretAccessPolicy::exactDirectories(SecretAccessPolicy::canonicalDirectories({shellFolder()}));
}

// A release for a shell in shellFolder(), answering a prompt when the level asks for one.
inline std::optional<PreparedShellRelease> releaseFor(StoreWorld& world, ShellReleasePhase phase,
                                                      std::vector<std::string> names = {}) {
    if (world.store.releaseProtectionLevel() == Level::requireConfirmation) world.authenticator.willSucceed();
    return world.store.prepareShellRelease(
        phase, names, shellFolder(), "release to a shell", [] {}, [] { return shellFolder(); });
}

inline std::vector<std::pair<std::string, std::string>> namesAndValues(
    const std::optional<PreparedShellRelease>& release) {
    std::vector<std::pair<std::string, std::string>> result;
    if (!release) return result;
    for (const auto& record : release->records) {
        result.emplace_back(record.name(), std::string(record.value().exposeText()));
    }
    return result;
}

inline SecretMetadata listedNamed(StoreWorld& world, std::string_view name, bool active = true) {
    for (auto& record : world.store.listSecrets()) {
        if (record.name == name && record.isActive == active) return record;
    }
    ADD_FAILURE() << "no listed record " << name;
    return {};
}

inline VerifiedSecretState verifiedState(StoreWorld& world) {
    const SecretStoreLock lock = lockOf(world.store);
    return world.parts.loader.load(lock);
}

inline const StoredSecretEnvelope* storedWithId(const VerifiedSecretState& state, const Uuid& id) {
    for (const auto& record : state.records()) {
        if (record.envelope.metadata.id == id) return &record;
    }
    return nullptr;
}

// Two active folder-limited records of one name, as the older rule allowed them: sealed
// and pinned by a signed catalog that carries the compatibility flag, which no commit of
// this version could produce.
inline std::pair<SecretMetadata, SecretMetadata> plantActiveAlternatives(StoreWorld& world, const std::string& name) {
    const SecretStoreLock lock = lockOf(world.store);
    const VerifiedSecretState state = world.parts.loader.load(lock);
    const SecretMetadata first = metadataNamed(name, true, foldersPolicy({"/srv/one"}, 501));
    const SecretMetadata second = metadataNamed(name, true, foldersPolicy({"/srv/two"}, 502));
    std::vector<StoredSecretEnvelope> planted;
    for (const auto& metadata : {first, second}) {
        planted.push_back(sealFor(world.parts, lock, metadata, SecretBytes::copyOf("old-rule")));
    }
    std::vector<StoredSecretEnvelope> records = state.records();
    for (const auto& record : planted) {
        world.parts.envelopes.write(lock, record, false);
        records.push_back(record);
    }
    SecretCatalogSnapshot snapshot = state.snapshot();
    snapshot.generation += 1;
    snapshot.entries = SignedCatalog::entries(records);
    snapshot.legacyActiveScopeCompatibility = true;
    world.parts.catalog.write(lock, SecretCatalogState::committed(snapshot), state.signingKey(), true);
    return {first, second};
}

}  // namespace hushwarden::store_test
