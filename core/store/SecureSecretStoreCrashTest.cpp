// Every protected operation stopped after each of its writes in turn, as a crash or a full
// disk would stop it: the reopened store must verify, every record must be wholly as it
// was or wholly as the finished operation leaves it, and a release must hand out exactly
// the values the store now holds.

#include <map>

#include <gtest/gtest.h>

#include "core/model/EnvironmentVariableName.h"
#include "core/store/testing/OperationTestSupport.h"

namespace hushwarden {
namespace {

using namespace store_test;
using Code = HushwardenError::Code;

// One computer: its home and device keys outlive every run. Each run gets its own item
// store, copied from the seed the way a disk image would be restored (the computer's own
// items go unused).
using Computer = testing::FakeComputer;

struct Disk {
    explicit Disk(Computer& computer)
        : authenticator(computer.authenticator),
          store(items, computer.deviceKeys, computer.authenticator, computer.home.openSupportRoot()),
          parts(items, computer.deviceKeys) {}
    Disk(Computer& computer, const testing::InMemoryItemStore& image) : Disk(computer) {
        for (const auto& key : image.items()) {
            items.setRawData(key.service, key.account, image.rawData(key.service, key.account)->expose());
        }
    }

    testing::ScriptedDeviceOwnerAuthenticator& authenticator;
    testing::InMemoryItemStore items;
    SecureSecretStore store;
    StoreParts parts;
};

// The records every case starts from.
struct Seeded {
    SecretMetadata alpha;          // active
    SecretMetadata beta;           // inactive
    SecretMetadata gammaActive;    // active alternative of GAMMA
    SecretMetadata gammaInactive;  // inactive alternative of GAMMA
};

SecretMetadata addRecord(Disk& disk, std::string name, std::string_view value, bool active) {
    const SecretMetadata metadata = metadataNamed(std::move(name), active);
    const SecretStoreLock lock = lockOf(disk.store);
    const VerifiedSecretState state = disk.parts.loader.load(lock);
    const StoredSecretEnvelope record = sealFor(disk.parts, lock, metadata, SecretBytes::copyOf(value));
    std::vector<StoredSecretEnvelope> records = state.records();
    records.push_back(record);
    disk.parts.loader.commit(lock, state, records, [&] { disk.parts.envelopes.write(lock, record, false); });
    return metadata;
}

// One record as the store holds it, value opened from the primary form.
struct Content {
    SecretMetadata metadata;
    std::string value;
};

struct StoreView {
    std::map<Uuid, Content> records;
    Level level = Level::requireConfirmation;
};

StoreView view(Disk& disk) {
    StoreView result;
    const SecretStoreLock lock = lockOf(disk.store);
    const VerifiedSecretState state = disk.parts.loader.load(lock);
    result.level = state.snapshot().effectiveReleaseProtection().level;
    disk.authenticator.willSucceed();
    const AuthenticationContext context = authenticateOwner(disk.authenticator, "inspect");
    const auto master = disk.parts.keys.restoreMaster(lock, context);
    for (const auto& record : state.records()) {
        result.records.emplace(
            record.envelope.metadata.id,
            Content{record.envelope.metadata,
                    std::string(EnvelopeSealer::openPrimary(record.envelope, *master).exposeText())});
    }
    return result;
}

bool sameRecord(const Content& a, const Content& b) { return a.metadata == b.metadata && a.value == b.value; }

// A record that an operation created has a new id and date in every run.
bool sameNewRecord(const Content& a, const Content& b) {
    SecretMetadata left = a.metadata;
    left.id = b.metadata.id;
    left.createdAt = b.metadata.createdAt;
    return left == b.metadata && a.value == b.value;
}

// What a starting shell must receive from a store that holds `now`: every active, validly
// named global record's value, and nothing else.
void expectReleaseMatches(Disk& disk, const StoreView& now) {
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& [id, content] : now.records) {
        const SecretMetadata& m = content.metadata;
        if (m.isActive && m.accessPolicy.isGlobal() && EnvironmentVariableName::isValid(m.name)) {
            expected.emplace_back(m.name, content.value);
        }
    }
    std::sort(expected.begin(), expected.end());
    try {
        disk.authenticator.willSucceed();
        const auto release = disk.store.prepareShellRelease(
            ShellReleasePhase::startup, {}, store_test::shellFolder(), "release", [] {},
            [] { return store_test::shellFolder(); });
        EXPECT_EQ(store_test::namesAndValues(release), expected);
        if (release) disk.store.revalidateShellRelease(release->authorization);
    } catch (const HushwardenError& error) {
        // Only a while-unlocked level that an interrupted change left without its key may
        // refuse; it then releases nothing at all.
        EXPECT_EQ(error.code(), Code::releaseProtectionUnavailable);
        EXPECT_EQ(now.level, Level::whileUnlocked);
    }
}

struct CrashCase {
    const char* label;
    Level seedLevel;
    // Seeded at the while-unlocked level, then the level lowered without removing copies.
    bool leftovers;
    std::function<void(Disk&, const Seeded&)> operation;
};

class CrashSweep : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashSweep, EveryRecordIsWhollyOldOrWhollyNewAndReleasesMatchTheStore) {
    const CrashCase& crash = GetParam();
    Computer computer;
    Disk seed(computer);
    Seeded ids;
    ids.alpha = addRecord(seed, "ALPHA", "alpha-value", true);
    ids.beta = addRecord(seed, "BETA", "beta-value", false);
    ids.gammaActive = addRecord(seed, "GAMMA", "gamma-one", true);
    ids.gammaInactive = addRecord(seed, "GAMMA", "gamma-two", false);
    if (crash.seedLevel == Level::whileUnlocked || crash.leftovers) {
        computer.authenticator.willSucceed();
        seed.store.setReleaseProtection(Level::whileUnlocked, "seed");
    }
    if (crash.leftovers) {
        const SecretStoreLock lock = lockOf(seed.store);
        const VerifiedSecretState state = seed.parts.loader.load(lock);
        (void)seed.parts.loader.commitReleaseProtection(
            lock, state,
            state.snapshot().effectiveReleaseProtection().transitioned(Level::requireConfirmation, std::nullopt));
    }
    const StoreView before = view(seed);

    StoreView after;
    std::size_t writes = 0;
    {
        Disk clean(computer, seed.items);
        computer.authenticator.willSucceed();
        ASSERT_NO_THROW(crash.operation(clean, ids));
        writes = clean.items.writeCount();
        after = view(clean);
    }
    std::map<std::string, Content> created;
    for (const auto& [id, content] : after.records) {
        if (!before.records.contains(id)) created.emplace(content.metadata.name, content);
    }

    for (std::size_t n = 0;; ++n) {
        SCOPED_TRACE(::testing::Message() << "stopped after write " << n);
        Disk disk(computer, seed.items);
        disk.items.stopAfterWrites(n);
        computer.authenticator.willSucceed();
        try {
            crash.operation(disk, ids);
        } catch (const std::exception&) {
            // Whatever the interrupted operation reports; the store is judged below.
        }
        const bool interrupted = disk.items.crashed();
        disk.items.reopen();

        StoreView now;
        ASSERT_NO_THROW(now = view(disk));
        for (const auto& [id, content] : now.records) {
            if (const auto old = before.records.find(id); old != before.records.end()) {
                const auto changed = after.records.find(id);
                EXPECT_TRUE(sameRecord(content, old->second) ||
                            (changed != after.records.end() && sameRecord(content, changed->second)))
                    << content.metadata.name;
            } else {
                const auto made = created.find(content.metadata.name);
                EXPECT_TRUE(made != created.end() && sameNewRecord(content, made->second)) << content.metadata.name;
            }
        }
        for (const auto& [id, content] : before.records) {
            // Only a finished deletion removes a record.
            if (!now.records.contains(id)) {
                EXPECT_FALSE(after.records.contains(id)) << content.metadata.name;
            }
        }
        EXPECT_TRUE(now.level == before.level || now.level == after.level);
        expectReleaseMatches(disk, now);

        // The next listing finishes or tidies what the interruption left; it never
        // changes a value.
        try {
            (void)disk.store.listSecrets();
        } catch (const HushwardenError& error) {
            EXPECT_EQ(error.code(), Code::releaseProtectionUnavailable);
        }
        const StoreView listed = view(disk);
        ASSERT_EQ(listed.records.size(), now.records.size());
        for (const auto& [id, content] : now.records) EXPECT_EQ(listed.records.at(id).value, content.value);

        if (!interrupted) {
            // The sweep reached every write of the uninterrupted run.
            EXPECT_EQ(n, writes);
            break;
        }
        ASSERT_LT(n, 64U);
    }
}

std::vector<SecretCreationRequest> threeRequests() {
    std::vector<SecretCreationRequest> requests(3);
    const char* names[] = {"NEW_ONE", "NEW_TWO", "NEW_THREE"};
    for (std::size_t i = 0; i < 3; ++i) {
        requests[i].name = names[i];
        requests[i].value = SecretBytes::copyOf(std::string("value of ") + names[i]);
    }
    return requests;
}

void updateAlpha(Disk& d, const Seeded& s) {
    (void)d.store.update({.edited = s.alpha,
                          .value = SecretBytes::copyOf("alpha-replaced"),
                          .note = "changed"},
                         "update", noCheck);
}

void switchGamma(Disk& d, const Seeded& s) {
    (void)d.store.switchActiveAlternative(s.gammaInactive, s.gammaActive, "switch", noCheck);
}

constexpr Level rc = Level::requireConfirmation;
constexpr Level wu = Level::whileUnlocked;

INSTANTIATE_TEST_SUITE_P(
    Operations, CrashSweep,
    ::testing::Values(
        CrashCase{"Create", rc, false,
                  [](Disk& d, const Seeded&) {
                      (void)d.store.create({.name = "NEW_TOKEN", .value = SecretBytes::copyOf("new")}, "add", noCheck);
                  }},
        CrashCase{"BatchImport", rc, false,
                  [](Disk& d, const Seeded&) { (void)d.store.batchImport(threeRequests(), "import", noCheck); }},
        CrashCase{"BatchImportWhileUnlocked", wu, false,
                  [](Disk& d, const Seeded&) { (void)d.store.batchImport(threeRequests(), "import", noCheck); }},
        CrashCase{"UpdateValue", rc, false, updateAlpha},
        CrashCase{"UpdateValueWhileUnlocked", wu, false, updateAlpha},
        CrashCase{"UpdateKeepingValue", rc, false,
                  [](Disk& d, const Seeded& s) {
                      (void)d.store.update({.edited = s.alpha, .note = "note"}, "update", noCheck);
                  }},
        CrashCase{"Activate", wu, false,
                  [](Disk& d, const Seeded& s) { (void)d.store.setActive(s.beta, true, "activate", noCheck); }},
        CrashCase{"Deactivate", rc, false,
                  [](Disk& d, const Seeded& s) { (void)d.store.setActive(s.alpha, false, "deactivate", noCheck); }},
        CrashCase{"Switch", rc, false, switchGamma},
        CrashCase{"SwitchWhileUnlocked", wu, false, switchGamma},
        CrashCase{"Delete", rc, false,
                  [](Disk& d, const Seeded& s) { d.store.deleteSecret(s.alpha, "delete", noCheck); }},
        CrashCase{"Reveal", rc, false, [](Disk& d, const Seeded& s) { (void)d.store.reveal(s.alpha, "reveal"); }},
        CrashCase{"Release", wu, false,
                  [](Disk& d, const Seeded&) {
                      const auto release = d.store.prepareShellRelease(
                          ShellReleasePhase::startup, {}, store_test::shellFolder(), "release", [] {},
                          [] { return store_test::shellFolder(); });
                      d.store.revalidateShellRelease(release->authorization);
                  }},
        CrashCase{"RaiseLevel", rc, false,
                  [](Disk& d, const Seeded&) { d.store.setReleaseProtection(wu, "raise"); }},
        CrashCase{"LowerLevel", wu, false,
                  [](Disk& d, const Seeded&) { d.store.setReleaseProtection(rc, "lower"); }},
        CrashCase{"TidyLeftovers", rc, true,
                  [](Disk& d, const Seeded&) { d.store.setReleaseProtection(rc, "tidy"); }}),
    byLabel);

}  // namespace
}  // namespace hushwarden
