// The wrapped backend's device key file: where it lives, how it is judged, how racing
// processes agree on it, and that no private scalar is ever written in clear.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/crypto/AesGcm.h"
#include "platform/devicekeys/DeviceKeyTestSupport.h"
#include "platform/devicekeys/TpmSealedDeviceKey.h"
#include "platform/devicekeys/WrappedDeviceKeyFormat.h"
#include "tests/testkit/Attacks.h"

namespace hushwarden {
namespace {

using namespace devicekeys_test;
using Code = DeviceKeyError::Code;
using Format = WrappedDeviceKeyFormat;

std::vector<unsigned char> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

bool contains(std::span<const unsigned char> haystack, std::span<const unsigned char> needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

using hushwarden::testing::modeOf;

class WrappedBackend : public ::testing::Test {
protected:
    [[nodiscard]] std::string folder() const {
        return computer_.supportRoot() + "/" + std::string(WrappedDeviceKeyBackend::folderName);
    }
    [[nodiscard]] std::string keyFile() const { return folder() + "/device-key-v1"; }

    testing::FakeSessionLockState lock_{false};
    Computer computer_{BackendKind::software, lock_};
    DeviceKeyBackend& backend_ = computer_.backend();
};

TEST_F(WrappedBackend, FirstUseCreatesAPrivateDeviceKeyThatLaterInstancesShare) {
    ASSERT_NE(::access(folder().c_str(), F_OK), 0) << "a fresh support root has no device key folder yet";
    const auto key = backend_.createKeyAgreementKey(kUsage | kUnlocked);

    struct stat folderStatus {}, fileStatus {};
    ASSERT_EQ(::lstat(folder().c_str(), &folderStatus), 0);
    ASSERT_EQ(::lstat(keyFile().c_str(), &fileStatus), 0);
    EXPECT_EQ(folderStatus.st_mode, S_IFDIR | 0700);
    EXPECT_EQ(fileStatus.st_mode, S_IFREG | 0600);
    const std::string deviceKey = testing::readFile(keyFile());
    EXPECT_EQ(deviceKey.size(), Format::kDeviceKeySize);

    // Another process of the same user (here: another instance) reads the same device key
    // and leaves it as it was.
    const auto later = computer_.openBackend();
    EXPECT_TRUE(later->isAvailable());
    useKey(*later->restoreKeyAgreementKey(key->dataRepresentation(), nullptr), KeyKind::agreement);
    EXPECT_EQ(testing::readFile(keyFile()), deviceKey);
}

// A device key folder or file that someone else could read, swap or redirect is refused on
// every open, also after the first use, and nothing is repaired or replaced.
struct PlantCase {
    const char* label;
    void (*plant)(const std::string& supportRoot, const std::string& folder, const std::string& file);
};

class UnsafeDeviceKey : public WrappedBackend, public ::testing::WithParamInterface<PlantCase> {};

TEST_P(UnsafeDeviceKey, MakesTheBackendUnavailable) {
    const auto agreement = backend_.createKeyAgreementKey(kUsage | kUnlocked);
    const auto signing = backend_.createSigningKey(kUsage | kUnlocked);
    GetParam().plant(computer_.supportRoot(), folder(), keyFile());

    EXPECT_FALSE(backend_.isAvailable());
    EXPECT_EQ(deviceKeyFailure([&] { (void)backend_.createKeyAgreementKey(kUsage); }), Code::unavailable);
    EXPECT_EQ(deviceKeyFailure([&] { (void)backend_.createSigningKey(kUsage); }), Code::unavailable);
    EXPECT_EQ(deviceKeyFailure([&] { (void)backend_.restoreKeyAgreementKey(agreement->dataRepresentation(), nullptr); }),
              Code::unavailable);
    EXPECT_EQ(deviceKeyFailure([&] { (void)backend_.restoreSigningKey(signing->dataRepresentation(), nullptr); }),
              Code::unavailable);
}

INSTANTIATE_TEST_SUITE_P(
    Plantings, UnsafeDeviceKey,
    ::testing::Values(
        PlantCase{"SupportRootWritableByOthers",
                  [](const std::string& root, const std::string&, const std::string&) {
                      ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
                  }},
        PlantCase{"FolderIsALink",
                  [](const std::string&, const std::string& folder, const std::string&) {
                      ASSERT_EQ(::rename(folder.c_str(), (folder + ".real").c_str()), 0);
                      ASSERT_EQ(::symlink("DeviceKeys.real", folder.c_str()), 0);
                  }},
        PlantCase{"FolderGroupReadable",
                  [](const std::string&, const std::string& folder, const std::string&) {
                      ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
                  }},
        PlantCase{"FolderWithAcl",
                  [](const std::string&, const std::string& folder, const std::string&) {
                      testing::plantAcl(folder, "u:65534:---");
                      ASSERT_EQ(modeOf(folder) & 0077, 0u) << "only the ACL may give this case away";
                  }},
        PlantCase{"FileOtherReadable",
                  [](const std::string&, const std::string&, const std::string& file) {
                      ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
                  }},
        PlantCase{"FileWithAcl",
                  [](const std::string&, const std::string&, const std::string& file) {
                      testing::plantAcl(file, "u:65534:---");
                      ASSERT_EQ(modeOf(file) & 0077, 0u) << "only the ACL may give this case away";
                  }},
        PlantCase{"FileIsALink",
                  [](const std::string&, const std::string& folder, const std::string& file) {
                      ASSERT_EQ(::rename(file.c_str(), (folder + "/real").c_str()), 0);
                      ASSERT_EQ(::symlink("real", file.c_str()), 0);
                  }},
        PlantCase{"FileHasASecondLink",
                  [](const std::string&, const std::string& folder, const std::string& file) {
                      ASSERT_EQ(::link(file.c_str(), (folder + "/copy").c_str()), 0);
                  }},
        PlantCase{"FileIsAFolder",
                  [](const std::string&, const std::string&, const std::string& file) {
                      ASSERT_EQ(::unlink(file.c_str()), 0);
                      ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
                  }},
        PlantCase{"FileIsAFifo",
                  [](const std::string&, const std::string&, const std::string& file) {
                      ASSERT_EQ(::unlink(file.c_str()), 0);
                      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
                  }}),
    [](const ::testing::TestParamInfo<PlantCase>& plant) { return std::string(plant.param.label); });

// A damaged key is refused in words, not regenerated, while keys depend on it: a new
// device key would silently orphan every key wrapped under the old one, and the user
// would lose the store without a word.
TEST_F(WrappedBackend, ADamagedDeviceKeyIsReportedAndNeverReplacedWhileKeysDependOnIt) {
    const auto signing = backend_.createSigningKey(kUsage);
    computer_.keysStored = true;
    for (const std::size_t size : {std::size_t{0}, Format::kDeviceKeySize - 1, Format::kDeviceKeySize + 1}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(::truncate(keyFile().c_str(), static_cast<off_t>(size)), 0);
        const std::string damaged = testing::readFile(keyFile());
        const auto fresh = computer_.openBackend();
        for (DeviceKeyBackend* backend : {&backend_, static_cast<DeviceKeyBackend*>(fresh.get())}) {
            EXPECT_TRUE(backend->isAvailable()) << "the damage is said by each use, in its own words";
            EXPECT_EQ(deviceKeyFailure([&] { (void)backend->createSigningKey(kUsage); }), Code::deviceKeyDamaged);
            EXPECT_EQ(deviceKeyFailure([&] { (void)backend->restoreSigningKey(signing->dataRepresentation(), nullptr); }),
                      Code::deviceKeyDamaged);
        }
        EXPECT_EQ(testing::readFile(keyFile()), damaged);
    }
    EXPECT_STREQ(DeviceKeyError(Code::deviceKeyDamaged).what(),
                 "This computer's device key is damaged, so the keys stored under it cannot be used. Nothing was "
                 "changed; restore the device key from a backup.");
}

// Keys wrapped under a device key that is gone can never be unwrapped again; a new device
// key would only make every one of them "belong to another computer". So while their items
// exist, a missing device key (its file, or the whole folder) is said in words, and nothing
// on disk changes: for the key in a file and the key sealed by a TPM alike.
class MissingDeviceKey : public ::testing::TestWithParam<BackendKind> {};

TEST_P(MissingDeviceKey, IsRefusedWhileWrappedKeysAreStoredAndNothingIsMade) {
    if (GetParam() == BackendKind::tpm && !softwareTpmRuns()) GTEST_SKIP() << "swtpm cannot be run here";
    testing::FakeSessionLockState lock(false);
    Computer computer(GetParam(), lock);
    const std::string folder = computer.supportRoot() + "/" + std::string(WrappedDeviceKeyBackend::folderName);
    const std::string keyFile = folder + "/" + std::string(WrappedDeviceKeyBackend::deviceKeyFileName);

    struct Removal {
        const char* label;
        std::function<void()> remove;
    };
    const std::vector<Removal> removals{
        {"key file", [&] { ASSERT_EQ(::unlink(keyFile.c_str()), 0); }},
        {"whole folder", [&] { std::filesystem::remove_all(folder); }},
    };
    for (const Removal& removal : removals) {
        SCOPED_TRACE(removal.label);
        computer.keysStored = false;
        const auto first = computer.openBackend();
        const auto agreement = first->createKeyAgreementKey(kUsage | kUnlocked);
        const auto signing = first->createSigningKey(kUsage);
        computer.keysStored = true;  // their items are written
        ASSERT_NO_FATAL_FAILURE(removal.remove());
        const auto before = treeOf(computer.supportRoot());

        // The backend that made the keys, and a later start that knows them only by their items.
        const auto fresh = computer.openBackend();
        for (DeviceKeyBackend* backend : {static_cast<DeviceKeyBackend*>(first.get()), static_cast<DeviceKeyBackend*>(fresh.get())}) {
            EXPECT_TRUE(backend->isAvailable());
            EXPECT_EQ(deviceKeyFailure([&] { (void)backend->restoreKeyAgreementKey(agreement->dataRepresentation(), nullptr); }),
                      Code::deviceKeyMissing);
            EXPECT_EQ(deviceKeyFailure([&] { (void)backend->restoreSigningKey(signing->dataRepresentation(), nullptr); }),
                      Code::deviceKeyMissing);
            // No other component may start over either.
            EXPECT_EQ(deviceKeyFailure([&] { (void)backend->createSigningKey(kUsage); }), Code::deviceKeyMissing);
            EXPECT_EQ(deviceKeyFailure([&] { (void)backend->createKeyAgreementKey(kUsage); }), Code::deviceKeyMissing);
        }
        EXPECT_EQ(treeOf(computer.supportRoot()), before);
        EXPECT_FALSE(std::filesystem::exists(keyFile));

        // Once no wrapped key is stored (the whole store reset), a new device key is made.
        computer.keysStored = false;
        const auto afterReset = computer.openBackend();
        EXPECT_TRUE(afterReset->isAvailable());
        EXPECT_TRUE(std::filesystem::exists(keyFile));
    }
    EXPECT_STREQ(DeviceKeyError(Code::deviceKeyMissing).what(), sentence(Code::deviceKeyMissing));
    EXPECT_NE(std::string(sentence(Code::deviceKeyMissing)).find("device key is missing"), std::string::npos);
}

// A store that cannot be asked whether wrapped keys exist gets no new device key either.
TEST_P(MissingDeviceKey, IsNeverMadeWhenTheStoredKeysCannotBeCounted) {
    if (GetParam() == BackendKind::tpm && !softwareTpmRuns()) GTEST_SKIP() << "swtpm cannot be run here";
    testing::FakeSessionLockState lock(false);
    Computer computer(GetParam(), lock);
    WrappedDeviceKeyBackend unanswered(openSupportRoot(computer.supportRoot()), lock,
                                       []() -> bool { throw std::runtime_error("items unreadable"); },
                                       computer.tpmAccess());
    EXPECT_FALSE(unanswered.isAvailable());
    EXPECT_EQ(deviceKeyFailure([&] { (void)unanswered.createSigningKey(kUsage); }), Code::unavailable);
    WrappedDeviceKeyBackend unasked(openSupportRoot(computer.supportRoot()), lock, nullptr, computer.tpmAccess());
    EXPECT_EQ(deviceKeyFailure([&] { (void)unasked.createSigningKey(kUsage); }), Code::deviceKeyMissing);
    EXPECT_FALSE(std::filesystem::exists(computer.supportRoot() + "/" +
                                         std::string(WrappedDeviceKeyBackend::folderName) + "/" +
                                         std::string(WrappedDeviceKeyBackend::deviceKeyFileName)));
}

INSTANTIATE_TEST_SUITE_P(Kinds, MissingDeviceKey, ::testing::Values(BackendKind::software, BackendKind::tpm),
                         [](const ::testing::TestParamInfo<BackendKind>& kind) { return std::string(name(kind.param)); });

// A device key file that is there before any key depends on it (put there by whoever set
// up the home, or left by a process that made keys and never stored them) is not trusted:
// the first key created replaces it with a new key of the kind this computer offers, so no
// value is ever wrapped under bytes someone else chose and kept. Leftovers of a killed
// first write go at the same time.
class PlantedDeviceKey : public ::testing::TestWithParam<BackendKind> {
protected:
    void SetUp() override {
        if (GetParam() == BackendKind::tpm && !softwareTpmRuns()) GTEST_SKIP() << "swtpm cannot be run here";
    }
    static std::string folderOf(const Computer& computer) {
        return computer.supportRoot() + "/" + std::string(WrappedDeviceKeyBackend::folderName);
    }
    static std::string keyFileOf(const Computer& computer) {
        return folderOf(computer) + "/" + std::string(WrappedDeviceKeyBackend::deviceKeyFileName);
    }
    testing::FakeSessionLockState lock_{false};
};

TEST_P(PlantedDeviceKey, IsReplacedByTheFirstKeyCreatedWhileNoKeyDependsOnIt) {
    const DeviceKeyProtection offered =
        GetParam() == BackendKind::tpm ? DeviceKeyProtection::tpm : DeviceKeyProtection::file;
    struct Plant {
        const char* label;
        std::function<std::string(const Computer&)> content;
        bool plainKey;
    };
    std::vector<Plant> plants{
        {"a plain key", [](const Computer&) { return std::string(Format::kDeviceKeySize, 'p'); }, true},
        {"a damaged key", [](const Computer&) { return std::string("half a key"); }, false},
    };
    if (GetParam() == BackendKind::tpm) {
        // Sealed by this very TPM, by someone who kept the bytes.
        plants.push_back({"a key sealed by this computer's TPM",
                          [](const Computer& computer) {
                              const std::vector<unsigned char> sealed = TpmSealedDeviceKey::seal(
                                  computer.tpmAccess(), SecretBytes::copyOf(std::string(Format::kDeviceKeySize, 's')));
                              return std::string(sealed.begin(), sealed.end());
                          },
                          false});
    }
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.label);
        Computer computer(GetParam(), lock_);
        const std::string planted = plant.content(computer);
        testing::makeDirectory(folderOf(computer));
        testing::writeFile(keyFileOf(computer), planted);
        const std::string leftover = folderOf(computer) + "/.hwtmp-0011223344556677";
        testing::writeFile(leftover, std::string(Format::kDeviceKeySize, 'l'));

        const auto backend = computer.openBackend();
        EXPECT_TRUE(backend->isAvailable());
        const auto key = backend->createSigningKey(kUsage);
        EXPECT_NE(testing::readFile(keyFileOf(computer)), planted);
        EXPECT_EQ(modeOf(keyFileOf(computer)), 0600u);
        EXPECT_EQ(backend->storageStatus().protection, offered);
        EXPECT_FALSE(std::filesystem::exists(leftover));
        if (plant.plainKey) {
            EXPECT_EQ(deviceKeyFailure([&] {
                          (void)Format::unwrap(Format::Kind::signing, key->dataRepresentation(),
                                               SecretBytes::copyOf(planted));
                      }),
                      Code::invalidRepresentation)
                << "nothing is wrapped under the planted bytes";
        }
        // Its item written, the key restores at every later start.
        computer.keysStored = true;
        useKey(*computer.openBackend()->restoreSigningKey(key->dataRepresentation(), nullptr), KeyKind::signing);
    }
    {
        SCOPED_TRACE("only the leftover of a killed first write");
        Computer computer(GetParam(), lock_);
        testing::makeDirectory(folderOf(computer));
        const std::string leftover = folderOf(computer) + "/.hwtmp-8899aabbccddeeff";
        testing::writeFile(leftover, std::string(Format::kDeviceKeySize, 'l'));
        EXPECT_TRUE(computer.openBackend()->isAvailable());
        EXPECT_FALSE(std::filesystem::exists(leftover));
        EXPECT_TRUE(std::filesystem::exists(keyFileOf(computer)));
    }
}

// Once keys depend on a device key it is never replaced: not when their items say so
// (whatever the file's story), not while another process holds it for the keys it is
// making (their items not written yet, or a store between deleting and writing its key
// items again). With nobody holding it and no item left, it is replaced after all.
TEST_P(PlantedDeviceKey, IsKeptOnceKeysDependOnIt) {
    {
        SCOPED_TRACE("items of keys wrapped under it");
        Computer computer(GetParam(), lock_);
        const std::string plain(Format::kDeviceKeySize, 'p');
        testing::makeDirectory(folderOf(computer));
        testing::writeFile(keyFileOf(computer), plain);
        computer.keysStored = true;
        const auto key = computer.openBackend()->createSigningKey(kUsage);
        EXPECT_EQ(testing::readFile(keyFileOf(computer)), plain);
        EXPECT_EQ(deviceKeyFailure([&] {
                      (void)Format::unwrap(Format::Kind::signing, key->dataRepresentation(), SecretBytes::copyOf(plain));
                  }),
                  std::nullopt);
    }
    {
        SCOPED_TRACE("a store that cannot say whether keys are stored");
        Computer computer(GetParam(), lock_);
        const std::string plain(Format::kDeviceKeySize, 'p');
        testing::makeDirectory(folderOf(computer));
        testing::writeFile(keyFileOf(computer), plain);
        WrappedDeviceKeyBackend unanswered(openSupportRoot(computer.supportRoot()), lock_,
                                           []() -> bool { throw std::runtime_error("items unreadable"); },
                                           computer.tpmAccess());
        (void)unanswered.createSigningKey(kUsage);
        EXPECT_EQ(testing::readFile(keyFileOf(computer)), plain);
    }
    {
        SCOPED_TRACE("held by another process making keys");
        Computer computer(GetParam(), lock_);
        auto first = computer.openBackend();
        const auto firstKey = first->createSigningKey(kUsage);
        const std::string made = testing::readFile(keyFileOf(computer));
        const auto second = computer.openBackend();
        const auto secondKey = second->createSigningKey(kUsage);
        EXPECT_EQ(testing::readFile(keyFileOf(computer)), made);
        useKey(*second->restoreSigningKey(firstKey->dataRepresentation(), nullptr), KeyKind::signing);
        useKey(*first->restoreSigningKey(secondKey->dataRepresentation(), nullptr), KeyKind::signing);
    }
    {
        SCOPED_TRACE("held by a store that deletes its key items and writes them again");
        Computer computer(GetParam(), lock_);
        (void)computer.openBackend()->createSigningKey(kUsage);
        computer.keysStored = true;
        const std::string made = testing::readFile(keyFileOf(computer));
        auto resetting = computer.openBackend();
        ASSERT_TRUE(resetting->isAvailable());
        computer.keysStored = false;  // the items deleted, the new ones not yet written
        auto starting = computer.openBackend();
        const auto startingKey = starting->createSigningKey(kUsage);
        EXPECT_EQ(testing::readFile(keyFileOf(computer)), made);
        const auto resettingKey = resetting->createSigningKey(kUsage);
        useKey(*starting->restoreSigningKey(resettingKey->dataRepresentation(), nullptr), KeyKind::signing);

        // Nobody holds it any more and no item was written: nothing depends on it.
        resetting.reset();
        starting.reset();
        (void)computer.openBackend()->createSigningKey(kUsage);
        EXPECT_NE(testing::readFile(keyFileOf(computer)), made);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedDeviceKey, ::testing::Values(BackendKind::software, BackendKind::tpm),
                         [](const ::testing::TestParamInfo<BackendKind>& kind) { return std::string(name(kind.param)); });

// The backend holds the device key it read, but a key file or key folder replaced since
// (by a restore from backup, say) must be read again: a held stale key would go on
// unwrapping representations the key now on disk never made. Each replacement is a
// well-formed, private key of the right size, so only the identity check can notice it.
struct ReplacementCase {
    const char* label;
    void (*replace)(const std::string& folder, const std::string& file);
};

class ReplacedDeviceKey : public WrappedBackend, public ::testing::WithParamInterface<ReplacementCase> {};

TEST_P(ReplacedDeviceKey, IsReadAgainBeforeTheNextUse) {
    const auto before = backend_.createSigningKey(kUsage);
    (void)backend_.restoreSigningKey(before->dataRepresentation(), nullptr);  // now held
    // What a caller that keeps restored keys goes by: the same while the file is unchanged,
    // another number (or none) once the key was read again.
    const std::optional<std::uint64_t> held = backend_.heldKeyGeneration();
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(backend_.isAvailable());
    EXPECT_EQ(backend_.heldKeyGeneration(), held);
    GetParam().replace(folder(), keyFile());
    EXPECT_TRUE(backend_.isAvailable());
    EXPECT_NE(backend_.heldKeyGeneration(), held);

    EXPECT_EQ(deviceKeyFailure([&] { (void)backend_.restoreSigningKey(before->dataRepresentation(), nullptr); }),
              Code::invalidRepresentation);
    // What this backend makes now, a fresh instance reading the new file can restore.
    const auto after = backend_.createSigningKey(kUsage);
    EXPECT_EQ(deviceKeyFailure([&] { (void)computer_.openBackend()->restoreSigningKey(after->dataRepresentation(), nullptr); }),
              std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Replacements, ReplacedDeviceKey,
    ::testing::Values(
        ReplacementCase{"FileRenamedOver",
                        [](const std::string&, const std::string& file) {
                            testing::writeFile(file + ".new", std::string(32, 'k'));
                            ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
                        }},
        ReplacementCase{"FolderSwapped",
                        [](const std::string& folder, const std::string& file) {
                            ASSERT_EQ(::rename(folder.c_str(), (folder + ".old").c_str()), 0);
                            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
                            testing::writeFile(file, std::string(32, 'k'));
                        }}),
    [](const ::testing::TestParamInfo<ReplacementCase>& replacement) {
        return std::string(replacement.param.label);
    });

// Two processes opening a new home at once must end with one device key: otherwise one of
// them would store keys that the other, and every later start, cannot restore.
// Both kinds: a TPM seals one key per process that races, and only the one that won may
// be kept. Each process stores an item for its key before it ends, as a store would, so
// a process that starts after another has ended finds a key that keys depend on.
class DeviceKeyRace : public ::testing::TestWithParam<BackendKind> {};

TEST_P(DeviceKeyRace, ProcessesStartingTogetherAgreeOnOneDeviceKey) {
    if (GetParam() == BackendKind::tpm && !softwareTpmRuns()) GTEST_SKIP() << "swtpm cannot be run here";
    std::optional<testing::SoftwareTpm> tpm;
    if (GetParam() == BackendKind::tpm) tpm.emplace();
    const TpmAccess access = tpm ? tpm->access() : testing::noTpm();
    testing::FakeSessionLockState lock(false);
    testing::TempDirectory home;
    const std::string supportRoot = home / "support";
    const std::string itemsFolder = home / "items";
    testing::makeDirectory(itemsFolder);
    const WrappedKeysCheck itemsStored = [itemsFolder] { return !std::filesystem::is_empty(itemsFolder); };
    constexpr int kProcesses = 8;

    int gate[2];
    int results[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(results, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            char ignored;
            (void)!::read(gate[0], &ignored, 1);  // returns when the parent closes the gate
            try {
                WrappedDeviceKeyBackend backend(openSupportRoot(supportRoot), lock, itemsStored, access);
                const auto key = backend.createKeyAgreementKey(kUsage | kUnlocked);
                const std::vector<unsigned char>& representation = key->dataRepresentation();
                testing::writeFile(itemsFolder + "/" + std::to_string(::getpid()), "item");
                // One write below PIPE_BUF: the records of the children never interleave.
                const bool written = ::write(results[1], representation.data(), representation.size()) ==
                                     static_cast<ssize_t>(representation.size());
                ::_exit(written ? 0 : 2);
            } catch (...) {
                ::_exit(1);
            }
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    ::close(results[1]);

    std::vector<unsigned char> received;
    unsigned char buffer[4096];
    for (ssize_t n; (n = ::read(results[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0);
        received.insert(received.end(), buffer, buffer + n);
    }
    ::close(results[0]);
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    ASSERT_EQ(received.size(), kProcesses * Format::kRepresentationSize);
    WrappedDeviceKeyBackend parent(openSupportRoot(supportRoot), lock, itemsStored, access);
    EXPECT_EQ(parent.storageStatus().protection, tpm ? DeviceKeyProtection::tpm : DeviceKeyProtection::file);
    for (int i = 0; i < kProcesses; ++i) {
        const std::span<const unsigned char> representation(received.data() + i * Format::kRepresentationSize,
                                                            Format::kRepresentationSize);
        EXPECT_EQ(deviceKeyFailure([&] { (void)parent.restoreKeyAgreementKey(representation, nullptr); }),
                  std::nullopt)
            << "key of child " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DeviceKeyRace, ::testing::Values(BackendKind::software, BackendKind::tpm),
                         [](const ::testing::TestParamInfo<BackendKind>& kind) { return std::string(name(kind.param)); });

// The narrow window of that race, made certain: another process makes the device key and
// stores a key under it after this one found no key file and before the store answers
// whether keys are stored. This one takes up the other's key instead of calling it missing.
TEST(DeviceKeyRaceWindow, AKeyMadeAfterTheLookAndBeforeTheStoresAnswerIsTakenUp) {
    testing::FakeSessionLockState lock(false);
    testing::TempDirectory home;
    const std::string supportRoot = home / "support";
    std::unique_ptr<WrappedDeviceKeyBackend> other;
    std::unique_ptr<DeviceKeyAgreementKey> othersKey;
    const WrappedKeysCheck storedMeanwhile = [&] {
        if (!other) {
            other = std::make_unique<WrappedDeviceKeyBackend>(openSupportRoot(supportRoot), lock,
                                                              [] { return false; }, testing::noTpm());
            othersKey = other->createKeyAgreementKey(kUsage | kUnlocked);
        }
        return true;
    };
    WrappedDeviceKeyBackend backend(openSupportRoot(supportRoot), lock, storedMeanwhile, testing::noTpm());

    EXPECT_EQ(deviceKeyFailure([&] { (void)backend.createKeyAgreementKey(kUsage | kUnlocked); }), std::nullopt);
    ASSERT_TRUE(othersKey);
    EXPECT_EQ(deviceKeyFailure([&] { (void)backend.restoreKeyAgreementKey(othersKey->dataRepresentation(), nullptr); }),
              std::nullopt);
}

// The scalar is recovered here the only way the format allows, with the device key, to
// prove it is what the representation wraps, and then searched for in every byte written.
TEST_F(WrappedBackend, PrivateScalarsAreNeverWrittenInClear) {
    std::vector<std::unique_ptr<DeviceKey>> keys;
    keys.push_back(backend_.createKeyAgreementKey(kUsage | kPresence | kUnlocked));
    keys.push_back(backend_.createKeyAgreementKey(kUsage | kUnlocked));
    keys.push_back(backend_.createSigningKey(kUsage | kUnlocked));
    const SecretBytes deviceKey = SecretBytes::copyOf(testing::readFile(keyFile()));

    std::vector<std::vector<unsigned char>> written;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(computer_.home().path())) {
        if (entry.is_regular_file()) written.push_back(bytesOf(testing::readFile(entry.path().string())));
    }
    ASSERT_FALSE(written.empty());

    for (const auto& key : keys) {
        const std::vector<unsigned char>& representation = key->dataRepresentation();
        ASSERT_EQ(representation.size(), Format::kRepresentationSize);
        std::vector<unsigned char> associatedData = bytesOf(std::string(Format::kAssociatedDataLabel));
        associatedData.insert(associatedData.end(), representation.begin(),
                              representation.begin() + Format::kHeaderSize);
        const SecretBytes scalar = AesGcm::open(
            deviceKey, std::span(representation).subspan(Format::kHeaderSize), associatedData);
        ASSERT_EQ(P256PrivateKey::fromScalar(scalar).publicKey().x963(), key->publicKeyBytes());

        EXPECT_FALSE(contains(representation, scalar.expose()));
        EXPECT_FALSE(contains(representation, deviceKey.expose()));
        for (const auto& file : written) EXPECT_FALSE(contains(file, scalar.expose()));
    }
}

// Even a header sealed correctly under the device key must name the key it wraps: the
// public key is checked against the scalar, not taken on trust.
TEST_F(WrappedBackend, HeaderNamingAnotherPublicKeyIsRefused) {
    const auto key = backend_.createKeyAgreementKey(kUsage | kUnlocked);
    const SecretBytes deviceKey = SecretBytes::copyOf(testing::readFile(keyFile()));
    const std::vector<unsigned char>& original = key->dataRepresentation();
    const auto label = bytesOf(std::string(Format::kAssociatedDataLabel));

    const auto reseal = [&](const P256PublicKeyBytes& named) {
        std::vector<unsigned char> header(original.begin(), original.begin() + 3);
        header.insert(header.end(), named.begin(), named.end());
        std::vector<unsigned char> associatedData = label;
        associatedData.insert(associatedData.end(), header.begin(), header.end());
        std::vector<unsigned char> oldAssociatedData = label;
        oldAssociatedData.insert(oldAssociatedData.end(), original.begin(), original.begin() + Format::kHeaderSize);
        const SecretBytes scalar =
            AesGcm::open(deviceKey, std::span(original).subspan(Format::kHeaderSize), oldAssociatedData);
        const std::vector<unsigned char> sealed = AesGcm::seal(deviceKey, scalar.expose(), associatedData);
        header.insert(header.end(), sealed.begin(), sealed.end());
        return header;
    };

    EXPECT_EQ(deviceKeyFailure([&] { (void)backend_.restoreKeyAgreementKey(reseal(key->publicKeyBytes()), nullptr); }),
              std::nullopt)
        << "a faithful re-seal restores, so the refusal below is about the named key";
    const P256PublicKeyBytes stranger = P256PrivateKey::generate().publicKey().x963();
    EXPECT_EQ(deviceKeyFailure([&] { (void)backend_.restoreKeyAgreementKey(reseal(stranger), nullptr); }),
              Code::invalidRepresentation);
}

}  // namespace
}  // namespace hushwarden
