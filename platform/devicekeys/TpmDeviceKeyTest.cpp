// The device key sealed by a TPM (a software TPM of each test's own): which kind a new
// device key gets, what another computer, a TPM that is gone or stops answering, or a
// damaged file gets from the same files, and that the sealed key is only ever in memory.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/devicekeys/DeviceKeyTestSupport.h"
#include "platform/devicekeys/TpmSealedDeviceKey.h"
#include "platform/devicekeys/WrappedDeviceKeyFormat.h"

namespace hushwarden {
namespace {

using namespace devicekeys_test;
using Code = DeviceKeyError::Code;
using Format = WrappedDeviceKeyFormat;

std::string keyFileOf(const Computer& computer) {
    return computer.supportRoot() + "/" + std::string(WrappedDeviceKeyBackend::folderName) + "/" +
           std::string(WrappedDeviceKeyBackend::deviceKeyFileName);
}

std::vector<unsigned char> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

class TpmBackend : public ::testing::Test {
protected:
    void SetUp() override {
        if (!softwareTpmRuns()) GTEST_SKIP() << "swtpm cannot be run here";
        computer_.emplace(BackendKind::tpm, lock_);
    }

    testing::FakeSessionLockState lock_{false};
    std::optional<Computer> computer_;
};

TEST_F(TpmBackend, ANewDeviceKeyIsSealedAndReopensInAnotherProcessAfterTheTpmRestarts) {
    DeviceKeyBackend& backend = computer_->backend();
    ASSERT_TRUE(backend.isAvailable());
    const auto agreement = backend.createKeyAgreementKey(kUsage | kUnlocked);
    const auto signing = backend.createSigningKey(kUsage | kPresence);
    EXPECT_EQ(backend.storageStatus().protection, DeviceKeyProtection::tpm);
    EXPECT_EQ(backend.storageStatus().tpm, TpmAvailability::usable);

    const std::string sealed = testing::readFile(keyFileOf(*computer_));
    EXPECT_TRUE(TpmSealedDeviceKey::isSealed(bytesOf(sealed)));
    EXPECT_EQ(testing::modeOf(keyFileOf(*computer_)), 0600u);

    // The computer restarts: the TPM runs again on its state, and the next start unseals.
    computer_->tpm()->stop();
    computer_->tpm()->start();
    const auto later = computer_->openBackend();
    EXPECT_TRUE(later->isAvailable());
    EXPECT_EQ(later->storageStatus().protection, DeviceKeyProtection::tpm);
    useKey(*later->restoreKeyAgreementKey(agreement->dataRepresentation(), nullptr), KeyKind::agreement);
    EXPECT_EQ(later->restoreSigningKey(signing->dataRepresentation(), nullptr)->publicKeyBytes(),
              signing->publicKeyBytes());
    EXPECT_EQ(testing::readFile(keyFileOf(*computer_)), sealed) << "opening writes nothing";

    // Opened once, the backend no longer asks the TPM: agreements, signatures and restores
    // go on while it is gone, under the same held key.
    const std::optional<std::uint64_t> held = later->heldKeyGeneration();
    ASSERT_TRUE(held.has_value());
    computer_->tpm()->stop();
    EXPECT_TRUE(later->isAvailable());
    useKey(*later->restoreKeyAgreementKey(agreement->dataRepresentation(), nullptr), KeyKind::agreement);
    EXPECT_EQ(later->heldKeyGeneration(), held);
}

// The whole support folder copied to another computer (a backup, a disk image, a synced
// home): that computer's TPM refuses the sealed key, every use says the key belongs to
// another computer, and nothing on disk changes.
TEST_F(TpmBackend, TheSameFilesOnAnotherComputerAreRefusedAndLeftAsTheyAre) {
    const auto agreement = computer_->backend().createKeyAgreementKey(kUsage | kUnlocked);
    const auto signing = computer_->backend().createSigningKey(kUsage);

    Computer other(BackendKind::tpm, lock_);
    std::filesystem::copy(computer_->supportRoot(), other.supportRoot(),
                          std::filesystem::copy_options::recursive);
    other.keysStored = true;
    const auto before = treeOf(other.supportRoot());

    const auto backend = other.openBackend();
    EXPECT_TRUE(backend->isAvailable()) << "the refusal is said by each use, in its own words";
    EXPECT_EQ(deviceKeyFailure([&] { (void)backend->restoreKeyAgreementKey(agreement->dataRepresentation(), nullptr); }),
              Code::invalidRepresentation);
    EXPECT_EQ(deviceKeyFailure([&] { (void)backend->restoreSigningKey(signing->dataRepresentation(), nullptr); }),
              Code::invalidRepresentation);
    EXPECT_EQ(deviceKeyFailure([&] { (void)backend->createSigningKey(kUsage); }), Code::invalidRepresentation);
    EXPECT_NE(std::string(sentence(Code::invalidRepresentation)).find("belongs to another computer"),
              std::string::npos);
    EXPECT_EQ(treeOf(other.supportRoot()), before);

    // The computer they came from still opens them.
    useKey(*computer_->openBackend()->restoreKeyAgreementKey(agreement->dataRepresentation(), nullptr),
           KeyKind::agreement);
}

// A TPM that does not answer is "not available", and nothing is written: neither over a
// sealed key nor in place of one that was never made.
TEST_F(TpmBackend, ATpmThatDoesNotAnswerIsUnavailableAndNothingIsWritten) {
    const auto signing = computer_->backend().createSigningKey(kUsage);
    computer_->keysStored = true;
    const std::string home = computer_->supportRoot();
    computer_->tpm()->stop();

    const auto reopened = computer_->openBackend();
    const auto before = treeOf(home);
    EXPECT_FALSE(reopened->isAvailable());
    EXPECT_EQ(deviceKeyFailure([&] { (void)reopened->restoreSigningKey(signing->dataRepresentation(), nullptr); }),
              Code::unavailable);
    EXPECT_EQ(deviceKeyFailure([&] { (void)reopened->createKeyAgreementKey(kUsage); }), Code::unavailable);
    EXPECT_EQ(treeOf(home), before);

    // A computer whose TPM is there to use but silent makes no device key at all, not
    // even a plain one in its place.
    Computer fresh(BackendKind::tpm, lock_);
    fresh.tpm()->stop();
    const auto silent = fresh.openBackend();
    EXPECT_FALSE(silent->isAvailable());
    EXPECT_EQ(deviceKeyFailure([&] { (void)silent->createSigningKey(kUsage); }), Code::unavailable);
    EXPECT_FALSE(std::filesystem::exists(fresh.supportRoot() + "/" + std::string(WrappedDeviceKeyBackend::folderName)));
}

// The device key unsealed here, to prove it is what the file seals, is found in no file
// under the home, and neither is any key's private scalar.
TEST_F(TpmBackend, TheDeviceKeyIsNeverWrittenInClear) {
    const auto key = computer_->backend().createKeyAgreementKey(kUsage | kPresence | kUnlocked);
    const std::string sealed = testing::readFile(keyFileOf(*computer_));
    const SecretBytes deviceKey =
        TpmSealedDeviceKey::unseal(computer_->tpmAccess(), bytesOf(sealed), Format::kDeviceKeySize);
    ASSERT_EQ(deviceKey.size(), Format::kDeviceKeySize);
    EXPECT_EQ(deviceKeyFailure([&] { (void)Format::unwrap(Format::Kind::keyAgreement, key->dataRepresentation(), deviceKey); }),
              std::nullopt);

    for (const auto& [path, content] : treeOf(computer_->home().path())) {
        const auto bytes = bytesOf(content);
        EXPECT_EQ(std::search(bytes.begin(), bytes.end(), deviceKey.expose().begin(), deviceKey.expose().end()),
                  bytes.end())
            << path;
    }
}

// Which kind a new device key gets, and that a key keeps its kind whatever the TPM does
// later (no migration).
struct ChoiceCase {
    const char* label;
    enum class Tpm { usable, missing, notPermitted } tpm;
    DeviceKeyProtection made;
};

class DeviceKeyKindChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(DeviceKeyKindChoice, FollowsTheTpmAtCreationOnly) {
    if (!softwareTpmRuns()) GTEST_SKIP() << "swtpm cannot be run here";
    testing::FakeSessionLockState lock(false);
    testing::SoftwareTpm tpm;
    testing::TempDirectory home;
    const std::string supportRoot = home / "support";
    TpmAccess access = tpm.access();
    if (GetParam().tpm == ChoiceCase::Tpm::missing) access.devicePath = home / "no-such-device";
    if (GetParam().tpm == ChoiceCase::Tpm::notPermitted) {
        // A device this process cannot open for reading and writing (a folder, so that the
        // case holds for root too).
        access.devicePath = home / "tpmrm0";
        testing::makeDirectory(access.devicePath);
    }
    const TpmAvailability expectedTpm = GetParam().tpm == ChoiceCase::Tpm::usable    ? TpmAvailability::usable
                                        : GetParam().tpm == ChoiceCase::Tpm::missing ? TpmAvailability::absent
                                                                                     : TpmAvailability::notPermitted;

    WrappedDeviceKeyBackend backend(openSupportRoot(supportRoot), lock, [] { return false; }, access);
    EXPECT_EQ(backend.storageStatus().protection, DeviceKeyProtection::none);
    EXPECT_EQ(backend.storageStatus().tpm, expectedTpm);
    const auto key = backend.createSigningKey(kUsage);
    EXPECT_EQ(backend.storageStatus().protection, GetParam().made);
    const std::string file = supportRoot + "/DeviceKeys/device-key-v1";
    EXPECT_EQ(testing::readFile(file).size() == Format::kDeviceKeySize, GetParam().made == DeviceKeyProtection::file);

    // Later the TPM becomes usable, or stops being usable: the key keeps its kind and
    // still restores (the sealed one through the TPM it was sealed by).
    TpmAccess later = tpm.access();
    if (GetParam().tpm == ChoiceCase::Tpm::usable) later.devicePath = home / "no-such-device";
    WrappedDeviceKeyBackend reopened(openSupportRoot(supportRoot), lock, [] { return true; }, later);
    EXPECT_EQ(reopened.storageStatus().protection, GetParam().made);
    useKey(*reopened.restoreSigningKey(key->dataRepresentation(), nullptr), KeyKind::signing);
    EXPECT_EQ(reopened.storageStatus().protection, GetParam().made);
}

INSTANTIATE_TEST_SUITE_P(
    Tpms, DeviceKeyKindChoice,
    ::testing::Values(ChoiceCase{"UsableSeals", ChoiceCase::Tpm::usable, DeviceKeyProtection::tpm},
                      ChoiceCase{"NoTpmFallsBackToAFile", ChoiceCase::Tpm::missing, DeviceKeyProtection::file},
                      ChoiceCase{"TpmNotPermittedFallsBackToAFile", ChoiceCase::Tpm::notPermitted,
                                 DeviceKeyProtection::file}),
    [](const ::testing::TestParamInfo<ChoiceCase>& choice) { return std::string(choice.param.label); });

// A sealed file that is not whole, or that this TPM unseals to anything but a device key,
// is said to be damaged by every use while keys depend on it, and never replaced.
TEST_F(TpmBackend, ADamagedSealedKeyIsReportedAndNeverReplaced) {
    const auto signing = computer_->backend().createSigningKey(kUsage);
    computer_->keysStored = true;
    const std::string file = keyFileOf(*computer_);
    const std::string sealed = testing::readFile(file);
    const std::vector<unsigned char> notADeviceKey =
        TpmSealedDeviceKey::seal(computer_->tpmAccess(), SecretBytes::copyOf(std::string(16, 'k')));
    for (const std::string& damaged :
         {sealed.substr(0, sealed.size() - 1), sealed + "x", std::string(TpmSealedDeviceKey::kMagic) + std::string(40, '\0'),
          std::string(notADeviceKey.begin(), notADeviceKey.end())}) {
        testing::writeFile(file, damaged);
        const auto backend = computer_->openBackend();
        EXPECT_TRUE(backend->isAvailable()) << "the damage is said by each use, in its own words";
        EXPECT_EQ(deviceKeyFailure([&] { (void)backend->createSigningKey(kUsage); }), Code::deviceKeyDamaged);
        EXPECT_EQ(deviceKeyFailure([&] { (void)backend->restoreSigningKey(signing->dataRepresentation(), nullptr); }),
                  Code::deviceKeyDamaged);
        EXPECT_EQ(testing::readFile(file), damaged);
    }
}

// Releases a paused TPM after a long while whatever happens, so that a wait without end
// fails the test instead of holding it up for ever.
class ResumeLater {
public:
    explicit ResumeLater(testing::SoftwareTpm& tpm)
        : thread_([this, &tpm] {
              std::unique_lock lock(mutex_);
              if (!done_.wait_for(lock, std::chrono::seconds(120), [this] { return finished_; })) tpm.resume();
          }) {}
    ~ResumeLater() {
        {
            const std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_one();
        thread_.join();
    }
    ResumeLater(const ResumeLater&) = delete;
    ResumeLater& operator=(const ResumeLater&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

// A TPM that stops answering (swtpm stopped: its connections are taken, no command is
// answered) is "not available" once the backend's bound has passed, and the wait holds up
// nothing else meanwhile: not the questions another thread asks this backend, not a key
// another thread takes up through another TPM. Once the TPM answers again, so does the
// backend.
TEST_F(TpmBackend, ATpmThatStopsAnsweringIsUnavailableWithinTheBoundAndHoldsUpNothingElse) {
    const auto signing = computer_->backend().createSigningKey(kUsage);
    computer_->keysStored = true;
    Computer other(BackendKind::tpm, lock_);
    const auto otherSigning = other.backend().createSigningKey(kUsage);
    other.keysStored = true;

    TpmAccess access = computer_->tpmAccess();
    access.answerBound = std::chrono::seconds(2);
    WrappedDeviceKeyBackend waiting(openSupportRoot(computer_->supportRoot()), lock_, [] { return true; }, access);
    computer_->tpm()->pause();
    const ResumeLater guard(*computer_->tpm());

    std::atomic<bool> asked{false};
    std::future<bool> available = std::async(std::launch::async, [&] {
        asked = true;
        return waiting.isAvailable();
    });
    while (!asked) std::this_thread::yield();
    // While it waits for the silent TPM:
    EXPECT_EQ(waiting.heldKeyGeneration(), std::nullopt);
    EXPECT_EQ(waiting.storageStatus().protection, DeviceKeyProtection::tpm);
    const auto otherLater = other.openBackend();
    useKey(*otherLater->restoreSigningKey(otherSigning->dataRepresentation(), nullptr), KeyKind::signing);

    EXPECT_FALSE(available.get());
    EXPECT_EQ(deviceKeyFailure([&] { (void)waiting.restoreSigningKey(signing->dataRepresentation(), nullptr); }),
              Code::unavailable);

    computer_->tpm()->resume();
    EXPECT_TRUE(waiting.isAvailable());
    useKey(*waiting.restoreSigningKey(signing->dataRepresentation(), nullptr), KeyKind::signing);
}

// Everything written to standard error while f runs.
template <class F>
std::string standardErrorOf(F&& f) {
    testing::TempDirectory folder;
    const std::string path = folder / "stderr";
    const UniqueFd captured(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const UniqueFd saved(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
    ::fflush(stderr);
    ::dup2(captured.get(), STDERR_FILENO);
    f();
    ::fflush(stderr);
    ::dup2(saved.get(), STDERR_FILENO);
    return testing::readFile(path);
}

// The TSS library's own diagnostics (here: a TPM that refuses connections, an object it
// does not load) never reach the user's terminal; the backend says what went wrong.
TEST_F(TpmBackend, TheTpmLibraryWritesNothingToStandardError) {
    const auto signing = computer_->backend().createSigningKey(kUsage);
    computer_->keysStored = true;
    Computer other(BackendKind::tpm, lock_);
    std::filesystem::copy(computer_->supportRoot(), other.supportRoot(), std::filesystem::copy_options::recursive);
    other.keysStored = true;
    computer_->tpm()->stop();

    const std::string written = standardErrorOf([&] {
        EXPECT_FALSE(computer_->openBackend()->isAvailable());
        EXPECT_EQ(deviceKeyFailure([&] { (void)other.openBackend()->restoreSigningKey(signing->dataRepresentation(), nullptr); }),
                  Code::invalidRepresentation);
    });
    EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace hushwarden
