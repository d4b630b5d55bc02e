#pragma once

#include "platform/auth/ScriptedDeviceOwnerAuthenticator.h"
#include "platform/devicekeys/FakeDeviceKeyBackend.h"
#include "platform/devicekeys/WrappedDeviceKeyBackend.h"
#include "platform/keychain/FileItemStore.h"
#include "platform/keychain/InMemoryItemStore.h"
#include "platform/session/FakeSessionLockState.h"
#include "tests/testkit/TempHome.h"

// "A computer" for tests of the stores, the activity log and the settings: the platform
// services they run on, made in one place. Members are public and built in order, so a
// test hands them to the component under test and scripts them afterwards:
//   testing::FakeComputer computer;
//   SecureSecretStore store(computer.items, computer.deviceKeys, computer.authenticator,
//                           computer.home.openSupportRoot());
namespace hushwarden::testing {

// Everything in memory except the home, which is real (stores still lock files in it):
// items that can fail on cue, device keys that follow the settable session lock, and an
// owner who answers by script. The session starts unlocked.
struct FakeComputer {
    TempHome home;
    FakeSessionLockState sessionLock{false};
    FakeDeviceKeyBackend deviceKeys{sessionLock};
    InMemoryItemStore items;
    ScriptedDeviceOwnerAuthenticator authenticator;
};

// The real files: items in FileItemStore and device keys from WrappedDeviceKeyBackend,
// both under the temporary home's support root, the device key never made while the
// items of wrapped keys exist; the session lock and the owner are still scripted. The
// session starts unlocked. The device key is a plain file, never sealed by the computer's
// own TPM; when the tests run with device keys sealed by a TPM, the program's software TPM
// seals it.
struct RealDiskComputer {
    RealDiskComputer();

    TempHome home;
    FakeSessionLockState sessionLock{false};
    FileItemStore items;
    WrappedDeviceKeyBackend deviceKeys;
    ScriptedDeviceOwnerAuthenticator authenticator;
};

}  // namespace hushwarden::testing
