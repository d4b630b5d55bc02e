// Changes made to the store's files by another process of the same user: envelope items
// moved between names, the device key deleted, writes killed half-way. The store must
// refuse in words that say what happened and write nothing until it is repaired.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/testing/OnDiskStore.h"
#include "core/store/testing/OperationTestSupport.h"
#include "core/model/DeviceKeyItemServices.h"
#include "platform/devicekeys/DeviceKeyError.h"
#include "platform/devicekeys/testing/SoftwareTpm.h"
#include "platform/keychain/FileItemStore.h"
#include "platform/session/FakeSessionLockState.h"
#include "tests/testkit/Attacks.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using namespace store_test;
using Code = HushwardenError::Code;
namespace fs = std::filesystem;

std::string hexOf(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const char c : text) {
        hex.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
        hex.push_back(kHex[static_cast<unsigned char>(c) & 0x0f]);
    }
    return hex;
}

std::string keychainFolder(const testing::TempHome& home) {
    return home.supportRoot() + "/" + std::string(FileItemStore::folderName);
}

std::string envelopeFolder(const testing::TempHome& home) {
    return keychainFolder(home) + "/" + hexOf(Items::envelopeService);
}

std::string envelopePath(const testing::TempHome& home, const Uuid& id) {
    return envelopeFolder(home) + "/" + hexOf(id.uuidString());
}

// Every file below the home and its bytes: what a refused operation must leave alone.
std::map<std::string, std::string> filesUnder(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files.emplace(entry.path().string(), testing::readFile(entry.path().string()));
    }
    return files;
}

using testing::killDuringAWrite;
using testing::temporariesUnder;

SecretMetadata create(OnDiskStore& disk, std::string_view name, std::string_view value) {
    disk.authenticator.willSucceed();
    return disk.store.create({.name = std::string(name), .value = SecretBytes::copyOf(value)}, "add", noCheck);
}

// Every operation of the store, each expected to refuse. Returns the error texts.
std::vector<std::string> everyOperationRefuses(OnDiskStore& disk, const SecretMetadata& alpha,
                                               const SecretMetadata& beta,
                                               const std::function<void(const std::exception&)>& expect) {
    std::vector<std::function<void()>> operations{
        [&] { (void)disk.store.listSecrets(); },
        [&] { (void)disk.store.releaseProtectionLevel(); },
        [&] { (void)disk.store.compatibilityState(); },
        [&] { (void)create(disk, "GAMMA", "gamma"); },
        [&] {
            (void)disk.store.update({.edited = beta, .value = SecretBytes::copyOf("new beta")}, "update", noCheck);
        },
        [&] { (void)disk.store.setActive(alpha, false, "deactivate", noCheck); },
        [&] { disk.store.deleteSecret(alpha, "delete", noCheck); },
        [&] { (void)disk.store.reveal(beta, "reveal"); },
        [&] {
            (void)disk.store.prepareShellRelease(ShellReleasePhase::startup, {}, shellFolder(), "release", [] {},
                                                 [] { return shellFolder(); });
        },
        [&] { disk.store.setReleaseProtection(Level::whileUnlocked, "raise"); },
    };
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < operations.size(); ++i) {
        disk.authenticator.willSucceed();
        try {
            operations[i]();
            ADD_FAILURE() << "operation " << i << " was not refused";
        } catch (const std::exception& error) {
            SCOPED_TRACE(i);
            expect(error);
            texts.emplace_back(error.what());
        }
    }
    return texts;
}

void expectIntegrityFailure(const std::exception& error) {
    const auto* failure = dynamic_cast<const HushwardenError*>(&error);
    ASSERT_NE(failure, nullptr) << error.what();
    EXPECT_EQ(failure->code(), Code::secretCatalogIntegrityFailure) << error.what();
}

// An item's account is only its file name: any process of the user can rename, swap or
// copy the files, and the signed catalog cannot see it (it pins the envelopes' contents).
TEST(OutsideChanges, EnvelopeItemsMovedBetweenNamesStopEveryOperation) {
    struct Plant {
        const char* name;
        std::function<void(const testing::TempHome&, const Uuid& alpha, const Uuid& beta)> change;
    };
    const std::vector<Plant> plants{
        {"renamed",
         [](const testing::TempHome& home, const Uuid& alpha, const Uuid&) {
             fs::rename(envelopePath(home, alpha), envelopePath(home, Uuid::random()));
         }},
        {"swapped",
         [](const testing::TempHome& home, const Uuid& alpha, const Uuid& beta) {
             const std::string parked = envelopeFolder(home) + "/parked";
             fs::rename(envelopePath(home, alpha), parked);
             fs::rename(envelopePath(home, beta), envelopePath(home, alpha));
             fs::rename(parked, envelopePath(home, beta));
         }},
        {"copied under a second name",
         [](const testing::TempHome& home, const Uuid& alpha, const Uuid&) {
             testing::writeFile(envelopePath(home, Uuid::random()), testing::readFile(envelopePath(home, alpha)),
                                0600);
         }},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.name);
        OnDiskStore disk;
        const SecretMetadata alpha = create(disk, "ALPHA", "alpha value");
        const SecretMetadata beta = create(disk, "BETA", "beta value");
        plant.change(disk.home, alpha.id, beta.id);

        const auto before = filesUnder(disk.home.path());
        (void)everyOperationRefuses(disk, alpha, beta, expectIntegrityFailure);
        EXPECT_EQ(filesUnder(disk.home.path()), before);
    }
}

// A device key deleted or damaged under a running store: whatever reaches a key says which,
// in words, and nothing is written (no new key in its place).
TEST(OutsideChanges, ADeletedOrDamagedDeviceKeyIsReportedAndNothingIsWritten) {
    struct Change {
        const char* label;
        void (*change)(const std::string& deviceKey);
        DeviceKeyError::Code reported;
    };
    const std::vector<Change> changes{
        {"deleted", [](const std::string& deviceKey) { ASSERT_TRUE(fs::remove(deviceKey)); },
         DeviceKeyError::Code::deviceKeyMissing},
        {"damaged", [](const std::string& deviceKey) { fs::resize_file(deviceKey, 5); },
         DeviceKeyError::Code::deviceKeyDamaged},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.label);
        OnDiskStore disk;
        const SecretMetadata alpha = create(disk, "ALPHA", "alpha value");
        const SecretMetadata beta = create(disk, "BETA", "beta value");
        const std::string deviceKey = disk.home.supportRoot() + "/" +
                                      std::string(WrappedDeviceKeyBackend::folderName) + "/" +
                                      std::string(WrappedDeviceKeyBackend::deviceKeyFileName);
        change.change(deviceKey);

        const auto before = filesUnder(disk.home.path());
        const auto texts = everyOperationRefuses(disk, alpha, beta, [&](const std::exception& error) {
            const auto* failure = dynamic_cast<const DeviceKeyError*>(&error);
            // Input checks and the catalog come first; whatever reaches a key must say why.
            if (failure != nullptr) {
                EXPECT_EQ(failure->code(), change.reported);
            } else {
                ADD_FAILURE() << error.what();
            }
        });
        EXPECT_THAT(texts, ::testing::Each(::testing::StrEq(sentence(change.reported))));
        EXPECT_EQ(filesUnder(disk.home.path()), before);
    }
}

// A later start of the application after the device key went (its file, or its whole
// folder with everything in it): the stored keys' items still say that keys depend on it,
// so it is refused in words and nothing is made in its place, not even the folder.
TEST(OutsideChanges, ALaterStartWithoutTheDeviceKeyIsRefusedAndMakesNone) {
    const std::vector<std::pair<std::string, std::string>> removals{
        {"key file", "/" + std::string(WrappedDeviceKeyBackend::folderName) + "/" +
                         std::string(WrappedDeviceKeyBackend::deviceKeyFileName)},
        {"whole folder", "/" + std::string(WrappedDeviceKeyBackend::folderName)},
    };
    for (const auto& [label, removed] : removals) {
        SCOPED_TRACE(label);
        OnDiskStore disk;
        const SecretMetadata alpha = create(disk, "ALPHA", "alpha value");
        ASSERT_GT(fs::remove_all(disk.home.supportRoot() + removed), 0U);
        const auto before = filesUnder(disk.home.path());

        WrappedDeviceKeyBackend later(disk.home.openSupportRoot(), disk.sessionLock,
                                      wrappedKeysIn(disk.items, deviceKeyItemServices), testing::tpmUnderTest());
        SecureSecretStore store(disk.items, later, disk.authenticator, disk.home.openSupportRoot());
        EXPECT_TRUE(store.isDeviceKeyStorageAvailable()) << "the refusal is said by each use";
        const std::vector<std::function<void()>> uses{
            [&] { (void)store.listSecrets(); },
            [&] { (void)store.reveal(alpha, "reveal"); },
            [&] {
                (void)store.prepareShellRelease(ShellReleasePhase::startup, {}, shellFolder(), "release", [] {},
                                                [] { return shellFolder(); });
            },
        };
        for (const auto& use : uses) {
            disk.authenticator.willSucceed();
            EXPECT_EQ(testing::thrownCode<DeviceKeyError>(use), DeviceKeyError::Code::deviceKeyMissing);
        }
        EXPECT_EQ(filesUnder(disk.home.path()), before);
    }
}

// A device key put in the home before the store's first use (by whoever set the home up,
// who may have kept a copy) is not what the store's keys get wrapped under: the first key
// made replaces it. Once the store's key items exist, a later start keeps the key it finds.
TEST(OutsideChanges, ADeviceKeyPlantedBeforeFirstUseIsReplacedAndAStoreKeepsItsOwn) {
    OnDiskStore disk;
    const std::string folder = disk.home.supportRoot() + "/" + std::string(WrappedDeviceKeyBackend::folderName);
    const std::string deviceKey = folder + "/" + std::string(WrappedDeviceKeyBackend::deviceKeyFileName);
    const std::string planted(32, 'p');
    testing::makeDirectory(folder);
    testing::writeFile(deviceKey, planted);

    const SecretMetadata alpha = create(disk, "ALPHA", "alpha value");
    const std::string made = testing::readFile(deviceKey);
    EXPECT_NE(made, planted);

    WrappedDeviceKeyBackend later(disk.home.openSupportRoot(), disk.sessionLock,
                                  wrappedKeysIn(disk.items, deviceKeyItemServices), testing::tpmUnderTest());
    SecureSecretStore store(disk.items, later, disk.authenticator, disk.home.openSupportRoot());
    disk.authenticator.willSucceed();
    EXPECT_EQ(store.reveal(alpha, "reveal"), SecretBytes::copyOf("alpha value"));
    EXPECT_EQ(testing::readFile(deviceKey), made);
}

// The whole store copied to another computer (a backup, a disk image, a synced home). With
// the device key sealed by the TPM, the other computer's TPM refuses it: each use says the
// key belongs to another computer, and nothing on disk changes. A device key in a plain
// file travels with the copy, which then opens there: the limit of that kind.
TEST(OutsideChanges, AStoreCopiedToAnotherComputerOpensThereOnlyWithAPlainDeviceKey) {
    if (!testing::SoftwareTpm::canRun()) GTEST_SKIP() << "swtpm cannot be run here";
    struct Computer {
        Computer(const testing::TempHome& home, TpmAccess tpm)
            : items(home.openSupportRoot()),
              keys(home.openSupportRoot(), lock, wrappedKeysIn(items, deviceKeyItemServices), std::move(tpm)),
              store(items, keys, owner, home.openSupportRoot()) {}
        testing::FakeSessionLockState lock{false};
        FileItemStore items;
        WrappedDeviceKeyBackend keys;
        testing::ScriptedDeviceOwnerAuthenticator owner;
        SecureSecretStore store;
    };
    for (const bool sealed : {true, false}) {
        SCOPED_TRACE(sealed ? "sealed by the TPM" : "in a plain file");
        testing::SoftwareTpm hereTpm, thereTpm;
        testing::TempHome here, there;
        {
            Computer original(here, sealed ? hereTpm.access() : testing::noTpm());
            std::vector<SecretCreationRequest> requests(1);
            requests[0].name = "ALPHA";
            requests[0].value = SecretBytes::copyOf("alpha value");
            original.owner.willSucceed();
            ASSERT_EQ(original.store.batchImport(requests, "import", noCheck).size(), 1U);
            ASSERT_EQ(original.keys.storageStatus().protection,
                      sealed ? DeviceKeyProtection::tpm : DeviceKeyProtection::file);
        }
        fs::copy(here.path(), there.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        const auto before = filesUnder(there.path());

        Computer other(there, sealed ? thereTpm.access() : testing::noTpm());
        if (sealed) {
            EXPECT_EQ(testing::thrownCode<DeviceKeyError>([&] { (void)other.store.listSecrets(); }),
                      DeviceKeyError::Code::invalidRepresentation);
            EXPECT_EQ(filesUnder(there.path()), before);
        } else {
            EXPECT_EQ(other.store.listSecrets().size(), 1U);
        }
    }
}

// The store keeps the signing key it restored while its item and the device key stay the
// same; a device key replaced since (a well-formed key of another computer) is still
// found at the next operation, as a fresh restore finds it.
TEST(OutsideChanges, ADeviceKeyReplacedAfterUseIsReportedAndNothingIsWritten) {
    OnDiskStore disk;
    const SecretMetadata alpha = create(disk, "ALPHA", "alpha value");
    const SecretMetadata beta = create(disk, "BETA", "beta value");
    (void)disk.store.listSecrets();
    const std::string deviceKey = disk.home.supportRoot() + "/" + std::string(WrappedDeviceKeyBackend::folderName) +
                                  "/" + std::string(WrappedDeviceKeyBackend::deviceKeyFileName);
    testing::writeFile(deviceKey + ".new", std::string(32, 'k'));
    ASSERT_EQ(::rename((deviceKey + ".new").c_str(), deviceKey.c_str()), 0);

    const auto before = filesUnder(disk.home.path());
    (void)everyOperationRefuses(disk, alpha, beta, [](const std::exception& error) {
        const auto* failure = dynamic_cast<const DeviceKeyError*>(&error);
        if (failure != nullptr) {
            EXPECT_EQ(failure->code(), DeviceKeyError::Code::invalidRepresentation);
        } else {
            ADD_FAILURE() << error.what();
        }
    });
    EXPECT_EQ(filesUnder(disk.home.path()), before);
}

// At the while-unlocked level the store keeps the key it restored for releases, but only
// for the very item bytes it came from: another key put in the item is refused by the
// signed settings' digest, as a fresh restore is.
TEST(OutsideChanges, AnotherKeyInTheWhileUnlockedItemIsRefusedAfterReleases) {
    OnDiskStore disk;
    (void)create(disk, "ALPHA", "alpha value");
    disk.authenticator.willSucceed();
    disk.store.setReleaseProtection(SecretReleaseProtectionLevel::whileUnlocked, "raise");
    const auto release = [&] {
        return disk.store.prepareShellRelease(ShellReleasePhase::startup, {}, shellFolder(), "release", [] {},
                                              [] { return shellFolder(); });
    };
    for (int i = 0; i < 2; ++i) {  // the second release is served by the kept key
        const std::optional<PreparedShellRelease> prepared = release();
        ASSERT_TRUE(prepared.has_value());
        EXPECT_EQ(namesAndValues(prepared).size(), 1U);
        disk.store.revalidateShellRelease(prepared->authorization);
    }
    // The master key's item: a sound key of this computer, but not the one the settings name.
    const std::string folder = keychainFolder(disk.home) + "/" + hexOf(Items::masterKeyService);
    fs::copy_file(folder + "/" + hexOf(Items::masterKeyAccount), folder + "/" + hexOf(Items::whileUnlockedKeyAccount),
                  fs::copy_options::overwrite_existing);
    EXPECT_EQ(hushwardenFailure([&] { (void)release(); }), Code::releaseProtectionUnavailable);
}

TEST(OutsideChanges, AnItemFileChangedOnDiskIsNamedAsSuch) {
    OnDiskStore disk;
    const SecretMetadata alpha = create(disk, "ALPHA", "alpha value");
    ::chmod(envelopePath(disk.home, alpha.id).c_str(), 0644);
    try {
        (void)disk.store.listSecrets();
        ADD_FAILURE() << "not refused";
    } catch (const HushwardenError& error) {
        EXPECT_EQ(error.code(), Code::keychain);
        EXPECT_EQ(error.keychainStatus(), KeychainStatus::malformedItem);
        EXPECT_EQ(std::string_view(error.what()), HushwardenError::changedItemSentence);
    }
}

// Writers killed at random points of their item writes leave temporaries behind; the next
// write under the store's lock clears them.
TEST(OutsideChanges, TemporariesOfKilledWritersGoWithTheNextWrite) {
    OnDiskStore disk;
    const std::string keychain = keychainFolder(disk.home);
    SecretMetadata variable = create(disk, "LARGE", std::string(60000, 'v'));
    std::size_t leftBehind = 0;
    int roundsWithLeftovers = 0;
    // Bounded in time: on a loaded machine a writer may not reach its writes at all.
    const auto stopAt = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (int round = 0; round < 80 && roundsWithLeftovers < 3 && std::chrono::steady_clock::now() < stopAt;
         ++round) {
        testing::ForkedChild writer = testing::ForkedChild::start([&] {
            disk.authenticator.willSucceed(1000);
            SecretMetadata current = variable;
            for (int i = 0;; ++i) {
                current = disk.store.update({.edited = current,
                                             .value = SecretBytes::copyOf(std::string(60000, 'a' + i % 26))},
                                            "update", noCheck);
            }
            return 0;
        });
        ASSERT_TRUE(writer.started());
        killDuringAWrite(writer, keychain, round);
        leftBehind = temporariesUnder(keychainFolder(disk.home));
        if (leftBehind > 0) ++roundsWithLeftovers;
    }
    // Where no kill landed inside a write, a leftover of the same shape stands in for one,
    // so the clean-up below is checked on every run.
    if (roundsWithLeftovers == 0) {
        testing::writeFile(envelopeFolder(disk.home) + "/.hwtmp-0011223344556677", "half written", 0600);
    }

    const auto current = disk.store.listSecrets();
    ASSERT_EQ(current.size(), 1U);
    disk.authenticator.willSucceed();
    variable = disk.store.update({.edited = current[0], .value = SecretBytes::copyOf("after")}, "update", noCheck);
    EXPECT_EQ(temporariesUnder(keychainFolder(disk.home)), 0U);
    disk.authenticator.willSucceed();
    EXPECT_EQ(disk.store.reveal(variable, "reveal").exposeText(), "after");
}

// What writers killed before their renames left in the store goes as the store is next opened
// and read, under its lock, without waiting for a change of the item each was writing: beside
// the signed catalog, a sealed envelope and a key's reference alike. The items themselves and a
// temporary's look-alike that is a folder are kept. Before, an envelope's stayed until that
// variable's next change.
TEST(OutsideChanges, TemporariesLeftByKilledWritersGoAtTheNextOpen) {
    OnDiskStore disk;
    (void)create(disk, "ALPHA", "alpha value");
    const std::string keychain = keychainFolder(disk.home);
    const std::string catalogs = keychain + "/" + hexOf(Items::catalogService);
    const std::string catalog = catalogs + "/" + hexOf(Items::catalogAccount);
    const std::string keys = keychain + "/" + hexOf(Items::masterKeyService);
    testing::writeFile(catalogs + "/.hwtmp-0011223344556677", testing::readFile(catalog), 0600);
    testing::makeDirectory(catalogs + "/.hwtmp-folder", 0700);
    testing::writeFile(envelopeFolder(disk.home) + "/.hwtmp-8899aabbccddeeff", "half written", 0600);
    testing::writeFile(keys + "/.hwtmp-0123456789abcdef", "half written", 0600);
    const auto entries = [](const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    std::vector<std::string> envelopesBefore = entries(envelopeFolder(disk.home));
    std::erase(envelopesBefore, ".hwtmp-8899aabbccddeeff");
    std::vector<std::string> keysBefore = entries(keys);
    std::erase(keysBefore, ".hwtmp-0123456789abcdef");

    SecureSecretStore reopened{disk.items, disk.deviceKeys, disk.authenticator, disk.home.openSupportRoot()};
    ASSERT_EQ(reopened.listSecrets().size(), 1U);
    EXPECT_EQ(entries(catalogs), (std::vector<std::string>{".hwtmp-folder", hexOf(Items::catalogAccount)}));
    EXPECT_EQ(entries(envelopeFolder(disk.home)), envelopesBefore);
    EXPECT_EQ(entries(keys), keysBefore);
    disk.authenticator.willSucceed();
    EXPECT_EQ(reopened.reveal(reopened.listSecrets()[0], "reveal").exposeText(), "alpha value");
}

// ---- Between a release's preparation and its delivery ----

enum class Age { fresh, settled };

struct BeforeDeliveryCase {
    const char* label;
    // Whether a load of the store refuses it; the last check then must refuse it alike.
    bool refused;
    // Done to the file of ALPHA's envelope item (item) after preparation; beta is its
    // neighbour's.
    std::function<void(const std::string& item, const std::string& beta, const testing::TempHome& home)> change;
};

// The sentence an action is refused with; nothing when it is not.
std::optional<std::string> refusalOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

// The last check of a release answers as a load of the store does: refused in the same
// words, or not at all; `refused` says which the change calls for.
void expectLastCheckAnswersAsALoad(OnDiskStore& disk, const PreparedShellRelease& release, bool refused) {
    const std::optional<std::string> loadAnswer = refusalOf([&] {
        const SecretStoreLock lock = lockOf(disk.store);
        (void)disk.parts.loader.load(lock);
    });
    ASSERT_EQ(loadAnswer.has_value(), refused) << loadAnswer.value_or("");
    EXPECT_EQ(refusalOf([&] { disk.store.revalidateShellRelease(release.authorization); }), loadAnswer);
}

class OnDiskChangeBeforeDelivery : public ::testing::TestWithParam<std::tuple<BeforeDeliveryCase, Age>> {};

// The last check answers as a load of the store would: a change that a load refuses is
// refused in the same words, one it accepts (the same bytes under the same names) is not.
// Checked for items read while still fresh and for items long settled.
TEST_P(OnDiskChangeBeforeDelivery, IsAnsweredAsALoadAnswersIt) {
    const auto& [change, age] = GetParam();
    OnDiskStore disk;
    const SecretMetadata alpha = create(disk, "ALPHA", "alpha value");
    const SecretMetadata beta = create(disk, "BETA_", "beta  value");
    const std::string item = envelopePath(disk.home, alpha.id);
    const std::string betaItem = envelopePath(disk.home, beta.id);
    if (age == Age::settled) {
        ASSERT_NO_FATAL_FAILURE(testing::waitUntilChangesShowInStatus(
            {keychainFolder(disk.home), envelopeFolder(disk.home), item, betaItem}));
    }
    disk.authenticator.willSucceed();
    const auto release = disk.store.prepareShellRelease(ShellReleasePhase::startup, {}, shellFolder(), "release",
                                                        [] {}, [] { return shellFolder(); });
    ASSERT_TRUE(release);
    ASSERT_NO_FATAL_FAILURE(change.change(item, betaItem, disk.home));

    expectLastCheckAnswersAsALoad(disk, *release, change.refused);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, OnDiskChangeBeforeDelivery,
    ::testing::Combine(
        ::testing::Values(
            BeforeDeliveryCase{"LastByteRewrittenInPlace", true,
                               [](const std::string& item, const std::string&, const testing::TempHome&) {
                                   testing::changeLastByteInPlace(item);
                               }},
            BeforeDeliveryCase{"SameBytesRenamedOverIt", false,
                               [](const std::string& item, const std::string&, const testing::TempHome&) {
                                   testing::writeFile(item + ".planted", testing::readFile(item), 0600);
                                   ASSERT_EQ(::rename((item + ".planted").c_str(), item.c_str()), 0);
                               }},
            BeforeDeliveryCase{"NeighboursBytesRenamedOverIt", true,
                               [](const std::string& item, const std::string& beta, const testing::TempHome&) {
                                   testing::writeFile(item + ".planted", testing::readFile(beta), 0600);
                                   ASSERT_EQ(::rename((item + ".planted").c_str(), item.c_str()), 0);
                               }},
            BeforeDeliveryCase{"OpenedToGroup", true,
                               [](const std::string& item, const std::string&, const testing::TempHome&) {
                                   ASSERT_EQ(::chmod(item.c_str(), 0640), 0);
                               }},
            BeforeDeliveryCase{"SecondHardLink", true,
                               [](const std::string& item, const std::string&, const testing::TempHome& home) {
                                   testing::plantHardLink(item, home.path() + "/second");
                               }},
            BeforeDeliveryCase{"ExtendedAcl", true,
                               [](const std::string& item, const std::string&, const testing::TempHome&) {
                                   testing::plantAcl(item, "u:65534:r,m::---");
                               }},
            BeforeDeliveryCase{"Removed", true,
                               [](const std::string& item, const std::string&, const testing::TempHome&) {
                                   ASSERT_EQ(::unlink(item.c_str()), 0);
                               }},
            BeforeDeliveryCase{"EnvelopeFolderSwappedForACopy", false,
                               [](const std::string&, const std::string&, const testing::TempHome& home) {
                                   const std::string folder = envelopeFolder(home);
                                   ASSERT_EQ(::rename(folder.c_str(), (home.path() + "/moved").c_str()), 0);
                                   fs::copy(home.path() + "/moved", folder, fs::copy_options::recursive);
                                   fs::permissions(folder, fs::perms::owner_all);
                               }}),
        ::testing::Values(Age::fresh, Age::settled)),
    [](const ::testing::TestParamInfo<std::tuple<BeforeDeliveryCase, Age>>& caseInfo) {
        return std::string(std::get<BeforeDeliveryCase>(caseInfo.param).label) +
               (std::get<Age>(caseInfo.param) == Age::fresh ? "Fresh" : "Settled");
    });

// The catalog item is held from the preparation's load as well: a change to it before
// delivery is answered as a load answers it, and so is a change beside it.
struct CatalogChangeCase {
    const char* label;
    bool refused;
    // Done to the catalog item after preparation; earlier: its bytes before BETA was added.
    std::function<void(const std::string& catalog, const std::string& earlier)> change;
};

std::string catalogFolder(const testing::TempHome& home) {
    return keychainFolder(home) + "/" + hexOf(Items::catalogService);
}

class OnDiskCatalogChangeBeforeDelivery : public ::testing::TestWithParam<std::tuple<CatalogChangeCase, Age>> {};

TEST_P(OnDiskCatalogChangeBeforeDelivery, IsAnsweredAsALoadAnswersIt) {
    const auto& [change, age] = GetParam();
    OnDiskStore disk;
    (void)create(disk, "ALPHA", "alpha value");
    const std::string catalog = catalogFolder(disk.home) + "/" + hexOf(Items::catalogAccount);
    const std::string earlier = testing::readFile(catalog);
    (void)create(disk, "BETA_", "beta  value");
    if (age == Age::settled) {
        ASSERT_NO_FATAL_FAILURE(
            testing::waitUntilChangesShowInStatus({keychainFolder(disk.home), catalogFolder(disk.home), catalog}));
    }
    disk.authenticator.willSucceed();
    const auto release = disk.store.prepareShellRelease(ShellReleasePhase::startup, {}, shellFolder(), "release",
                                                        [] {}, [] { return shellFolder(); });
    ASSERT_TRUE(release);
    ASSERT_NO_FATAL_FAILURE(change.change(catalog, earlier));

    expectLastCheckAnswersAsALoad(disk, *release, change.refused);
}

void renameOver(const std::string& path, const std::string& bytes) {
    testing::writeFile(path + ".planted", bytes, 0600);
    ASSERT_EQ(::rename((path + ".planted").c_str(), path.c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, OnDiskCatalogChangeBeforeDelivery,
    ::testing::Combine(
        ::testing::Values(
            CatalogChangeCase{"LastByteRewrittenInPlace", true,
                              [](const std::string& catalog, const std::string&) {
                                  testing::changeLastByteInPlace(catalog);
                              }},
            CatalogChangeCase{"SameBytesRenamedOverIt", false,
                              [](const std::string& catalog, const std::string&) {
                                  renameOver(catalog, testing::readFile(catalog));
                              }},
            CatalogChangeCase{"EarlierCatalogPutBack", true,
                              [](const std::string& catalog, const std::string& earlier) {
                                  renameOver(catalog, earlier);
                              }},
            CatalogChangeCase{"OpenedToGroup", true,
                              [](const std::string& catalog, const std::string&) {
                                  ASSERT_EQ(::chmod(catalog.c_str(), 0640), 0);
                              }},
            CatalogChangeCase{"Removed", true,
                              [](const std::string& catalog, const std::string&) {
                                  ASSERT_EQ(::unlink(catalog.c_str()), 0);
                              }},
            CatalogChangeCase{"StrayFileBesideIt", false,
                              [](const std::string& catalog, const std::string&) {
                                  const std::string folder = fs::path(catalog).parent_path().string();
                                  testing::writeFile(folder + "/" + hexOf("stray"), "not an item", 0600);
                              }},
            CatalogChangeCase{"CatalogFolderSwappedForACopy", false,
                              [](const std::string& catalog, const std::string&) {
                                  const fs::path folder = fs::path(catalog).parent_path();
                                  const fs::path moved = folder.parent_path().parent_path() / "moved-catalog";
                                  ASSERT_EQ(::rename(folder.c_str(), moved.c_str()), 0);
                                  fs::copy(moved, folder, fs::copy_options::recursive);
                                  fs::permissions(folder, fs::perms::owner_all);
                              }}),
        ::testing::Values(Age::fresh, Age::settled)),
    [](const ::testing::TestParamInfo<std::tuple<CatalogChangeCase, Age>>& caseInfo) {
        return std::string(std::get<CatalogChangeCase>(caseInfo.param).label) +
               (std::get<Age>(caseInfo.param) == Age::fresh ? "Fresh" : "Settled");
    });

// The while-unlocked key item is read once per release and held: a change to it (or to the
// master key beside it) before delivery is answered as the last check answers it without
// any evidence of the preparation, reading and verifying everything.
struct KeyItemCase {
    const char* label;
    bool refused;
    std::function<void(const std::string& keyItem, const std::string& masterItem)> change;
};

class OnDiskKeyItemChangeBeforeDelivery : public ::testing::TestWithParam<std::tuple<KeyItemCase, Age>> {};

TEST_P(OnDiskKeyItemChangeBeforeDelivery, IsAnsweredAsTheFullCheckAnswersIt) {
    const auto& [change, age] = GetParam();
    OnDiskStore disk;
    (void)create(disk, "ALPHA", "alpha value");
    disk.authenticator.willSucceed();
    disk.store.setReleaseProtection(SecretReleaseProtectionLevel::whileUnlocked, "raise");
    const std::string folder = keychainFolder(disk.home) + "/" + hexOf(Items::masterKeyService);
    const std::string keyItem = folder + "/" + hexOf(Items::whileUnlockedKeyAccount);
    const std::string masterItem = folder + "/" + hexOf(Items::masterKeyAccount);
    if (age == Age::settled) {
        ASSERT_NO_FATAL_FAILURE(testing::waitUntilChangesShowInStatus({keychainFolder(disk.home), folder, keyItem,
                                                                       masterItem}));
    }
    const auto release = disk.store.prepareShellRelease(ShellReleasePhase::startup, {}, shellFolder(), "release",
                                                        [] {}, [] { return shellFolder(); });
    ASSERT_TRUE(release);
    ASSERT_EQ(release->authorization.credential, SecretReleaseCredential::unlocked);
    ASSERT_NO_FATAL_FAILURE(change.change(keyItem, masterItem));

    ShellReleaseAuthorization withoutEvidence = release->authorization;
    withoutEvidence.evidence.reset();
    const std::optional<std::string> fullAnswer =
        refusalOf([&] { disk.store.revalidateShellRelease(withoutEvidence); });
    ASSERT_EQ(fullAnswer.has_value(), change.refused) << fullAnswer.value_or("");
    EXPECT_EQ(refusalOf([&] { disk.store.revalidateShellRelease(release->authorization); }), fullAnswer);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, OnDiskKeyItemChangeBeforeDelivery,
    ::testing::Combine(
        ::testing::Values(
            KeyItemCase{"KeyLastByteRewrittenInPlace", true,
                        [](const std::string& key, const std::string&) { testing::changeLastByteInPlace(key); }},
            KeyItemCase{"KeySameBytesRenamedOverIt", false,
                        [](const std::string& key, const std::string&) {
                            testing::writeFile(key + ".planted", testing::readFile(key), 0600);
                            ASSERT_EQ(::rename((key + ".planted").c_str(), key.c_str()), 0);
                        }},
            KeyItemCase{"MasterKeyCopiedOverIt", true,
                        [](const std::string& key, const std::string& master) {
                            testing::writeFile(key + ".planted", testing::readFile(master), 0600);
                            ASSERT_EQ(::rename((key + ".planted").c_str(), key.c_str()), 0);
                        }},
            KeyItemCase{"KeyRemoved", true,
                        [](const std::string& key, const std::string&) { ASSERT_EQ(::unlink(key.c_str()), 0); }},
            KeyItemCase{"KeyOpenedToGroup", true,
                        [](const std::string& key, const std::string&) { ASSERT_EQ(::chmod(key.c_str(), 0640), 0); }},
            KeyItemCase{"MasterKeySameBytesRenamedOverIt", false,
                        [](const std::string&, const std::string& master) {
                            testing::writeFile(master + ".planted", testing::readFile(master), 0600);
                            ASSERT_EQ(::rename((master + ".planted").c_str(), master.c_str()), 0);
                        }}),
        ::testing::Values(Age::fresh, Age::settled)),
    [](const ::testing::TestParamInfo<std::tuple<KeyItemCase, Age>>& caseInfo) {
        return std::string(std::get<KeyItemCase>(caseInfo.param).label) +
               (std::get<Age>(caseInfo.param) == Age::fresh ? "Fresh" : "Settled");
    });

}  // namespace
}  // namespace hushwarden
