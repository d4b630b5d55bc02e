#pragma once

#include "core/model/HushwardenPaths.h"
#include "core/store/SecureSecretStore.h"
#include "core/store/internal/StoreParts.h"
#include "platform/auth/ScriptedDeviceOwnerAuthenticator.h"
#include "platform/devicekeys/SoftwareDeviceKeyBackend.h"
#include "platform/files/SafeFiles.h"
#include "platform/keychain/FileItemStore.h"
#include "platform/session/FakeSessionLockState.h"
#include "tests/testkit/TempDirectory.h"

// A store on real files: a temporary home with its .local/share support folder, the
// software device keys and the file item store in it, and a scripted device owner. For
// the tests that look at every byte the store leaves on disk.
namespace hushwarden::store_test {

struct OnDiskStore {
    OnDiskStore()
        : layout(preparedLayout(home)),
          deviceKeys(SafeFiles::openAbsoluteDirectory(layout.supportRootDirectory()), sessionLock),
          items(SafeFiles::openAbsoluteDirectory(layout.supportRootDirectory())),
          store(items, deviceKeys, authenticator, SafeFiles::openAbsoluteDirectory(layout.supportRootDirectory())),
          parts(items, deviceKeys) {}

    testing::TempDirectory home;
    HushwardenPaths::Layout layout;
    testing::FakeSessionLockState sessionLock{false};
    SoftwareDeviceKeyBackend deviceKeys;
    FileItemStore items;
    testing::ScriptedDeviceOwnerAuthenticator authenticator;
    SecureSecretStore store;
    StoreParts parts;

private:
    static HushwardenPaths::Layout preparedLayout(const testing::TempDirectory& home) {
        const HushwardenPaths::Layout layout(home.path());
        testing::makeDirectory(home / ".local");
        testing::makeDirectory(home / ".local/share");
        testing::makeDirectory(layout.supportRootDirectory());
        return layout;
    }
};

}  // namespace hushwarden::store_test
