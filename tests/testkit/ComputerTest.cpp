#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/testkit/Bytes.h"
#include "platform/devicekeys/testing/SoftwareTpm.h"
#include "tests/testkit/Computer.h"

// Both computers are wired as the stores expect: items go in and come back, and a device
// key made by one backend is restored by it. The disk one really keeps them under the
// temporary home's support root, nowhere else.
namespace hushwarden::testing {
namespace {

template <class Computer>
class Computers : public ::testing::Test {};
using Kinds = ::testing::Types<FakeComputer, RealDiskComputer>;
TYPED_TEST_SUITE(Computers, Kinds);

TYPED_TEST(Computers, KeepItemsAndDeviceKeys) {
    TypeParam computer;
    ASSERT_EQ(computer.items.add("service", "account", "label", ItemAccessibility::whenUnlockedThisDeviceOnly,
                                 bytesOf("value")),
              KeychainStatus::success);
    const ItemCopyResult copied = computer.items.copy("service", "account", 64);
    ASSERT_EQ(copied.status, KeychainStatus::success);
    ASSERT_TRUE(copied.item.has_value());
    EXPECT_EQ(textOf(copied.item->data.expose()), "value");

    const auto key = computer.deviceKeys.createSigningKey(DeviceKeyAccessFlags::privateKeyUsage);
    ASSERT_NE(key, nullptr);
    const auto restored = computer.deviceKeys.restoreSigningKey(key->dataRepresentation(), nullptr);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->publicKeyBytes(), key->publicKeyBytes());

    computer.authenticator.willSucceed();
    EXPECT_EQ(computer.authenticator.remainingOutcomes(), 1u);
}

// The store and activity suites run a second time with HUSHWARDEN_TEST_DEVICE_KEYS=tpm:
// then both computers really seal their device keys with the program's software TPM, and
// otherwise neither reaches a TPM at all (not even the one of the computer running them).
TYPED_TEST(Computers, SealDeviceKeysWithATpmOnlyWhenTheRunAsksForIt) {
    TypeParam computer;
    (void)computer.deviceKeys.createSigningKey(DeviceKeyAccessFlags::privateKeyUsage);
    const DeviceKeyStorageStatus status = computer.deviceKeys.storageStatus();
    if (testsSealDeviceKeysWithTpm()) {
        EXPECT_EQ(status.protection, DeviceKeyProtection::tpm);
    } else {
        EXPECT_NE(status.protection, DeviceKeyProtection::tpm);
        EXPECT_NE(status.tpm, TpmAvailability::usable);
    }
}

TEST(RealDiskComputer, KeepsEverythingUnderTheSupportRoot) {
    RealDiskComputer computer;
    ASSERT_EQ(computer.items.add("service", "account", "label", ItemAccessibility::whenUnlockedThisDeviceOnly,
                                 bytesOf("value")),
              KeychainStatus::success);
    (void)computer.deviceKeys.createSigningKey(DeviceKeyAccessFlags::privateKeyUsage);
    for (const char* folder : {"/Keychain", "/DeviceKeys"}) {
        struct stat st {};
        EXPECT_EQ(::lstat((computer.home.supportRoot() + folder).c_str(), &st), 0) << folder;
    }
}

}  // namespace
}  // namespace hushwarden::testing
