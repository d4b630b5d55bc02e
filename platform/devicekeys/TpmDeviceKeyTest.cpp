// The device key sealed by a TPM (a software TPM of each test's own): which kind a new
// device key gets, what another computer or a silent TPM gets from the same files, and
// that the sealed key is only ever in memory.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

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
    return computer.supportRoot() + "/" + std::string(SoftwareDeviceKeyBackend::folderName) + "/" +
           std::string(SoftwareDeviceKeyBackend::deviceKeyFileName);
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
    EXPECT_FALSE(std::filesystem::exists(fresh.supportRoot() + "/" + std::string(SoftwareDeviceKeyBackend::folderName)));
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

    SoftwareDeviceKeyBackend backend(openSupportRoot(supportRoot), lock, [] { return false; }, access);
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
    SoftwareDeviceKeyBackend reopened(openSupportRoot(supportRoot), lock, [] { return true; }, later);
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

// A sealed file that is not whole (damage, a plant) is refused as unavailable, like a
// damaged plain key, and never replaced.
TEST_F(TpmBackend, ADamagedSealedKeyIsNeverReplaced) {
    ASSERT_TRUE(computer_->backend().isAvailable());
    computer_->keysStored = true;
    const std::string file = keyFileOf(*computer_);
    const std::string sealed = testing::readFile(file);
    for (const std::string& damaged : {sealed.substr(0, sealed.size() - 1), sealed + "x",
                                       std::string(TpmSealedDeviceKey::kMagic) + std::string(40, '\0')}) {
        testing::writeFile(file, damaged);
        const auto backend = computer_->openBackend();
        EXPECT_FALSE(backend->isAvailable());
        EXPECT_EQ(deviceKeyFailure([&] { (void)backend->createSigningKey(kUsage); }), Code::unavailable);
        EXPECT_EQ(testing::readFile(file), damaged);
    }
}

}  // namespace
}  // namespace hushwarden
