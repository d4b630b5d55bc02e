#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testkit/Errors.h"

#include "platform/devicekeys/DeviceKeyBackend.h"
#include "platform/devicekeys/FakeDeviceKeyBackend.h"
#include "platform/devicekeys/SoftwareDeviceKeyBackend.h"
#include "platform/files/SafeFiles.h"
#include "platform/session/FakeSessionLockState.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden::devicekeys_test {

inline constexpr DeviceKeyAccessFlags kUsage = DeviceKeyAccessFlags::privateKeyUsage;
inline constexpr DeviceKeyAccessFlags kPresence = DeviceKeyAccessFlags::userPresence;
inline constexpr DeviceKeyAccessFlags kUnlocked = DeviceKeyAccessFlags::whenUnlocked;

enum class BackendKind { fake, software };
enum class KeyKind { agreement, signing };

inline const char* name(BackendKind kind) { return kind == BackendKind::fake ? "Fake" : "Software"; }
inline const char* name(KeyKind kind) { return kind == KeyKind::agreement ? "Agreement" : "Signing"; }

// The support root at path, created on the way as a store's caller would, for the
// software backend to hold.
inline UniqueFd openSupportRoot(const std::string& path) {
    return SafeFiles::openAbsoluteDirectory(path, SafeFiles::MissingFolders::create);
}

// One computer: its own home (for the software backend) and its own device key.
class Computer {
public:
    Computer(BackendKind kind, const SessionLockState& lockState) {
        if (kind == BackendKind::fake) {
            backend_ = std::make_unique<testing::FakeDeviceKeyBackend>(lockState);
        } else {
            backend_ = std::make_unique<SoftwareDeviceKeyBackend>(openSupportRoot(supportRoot()), lockState);
        }
    }

    [[nodiscard]] DeviceKeyBackend& backend() { return *backend_; }
    [[nodiscard]] std::string supportRoot() const { return home_ / "support"; }
    [[nodiscard]] const testing::TempDirectory& home() const { return home_; }

private:
    testing::TempDirectory home_;
    std::unique_ptr<DeviceKeyBackend> backend_;
};

inline std::unique_ptr<DeviceKey> createKey(DeviceKeyBackend& backend, KeyKind kind, DeviceKeyAccessFlags access) {
    if (kind == KeyKind::agreement) return backend.createKeyAgreementKey(access);
    return backend.createSigningKey(access);
}

inline std::unique_ptr<DeviceKey> restoreKey(DeviceKeyBackend& backend, KeyKind kind,
                                             std::span<const unsigned char> representation,
                                             const AuthenticationContext* context = nullptr) {
    if (kind == KeyKind::agreement) return backend.restoreKeyAgreementKey(representation, context);
    return backend.restoreSigningKey(representation, context);
}

// Runs the key's private operation and checks its result against the public half: the
// agreement must match the peer's side, the signature must verify.
inline void useKey(const DeviceKey& key, KeyKind kind) {
    if (kind == KeyKind::agreement) {
        const P256PrivateKey peer = P256PrivateKey::generate();
        const SecretBytes ours = dynamic_cast<const DeviceKeyAgreementKey&>(key).sharedSecret(peer.publicKey());
        EXPECT_EQ(ours.size(), kP256SharedSecretSize);
        EXPECT_EQ(ours, peer.sharedSecret(key.publicKey()));
    } else {
        const std::string message = "{\"generation\":0}";
        const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(message.data()),
                                                   message.size());
        const P256Signature signature = dynamic_cast<const DeviceSigningKey&>(key).signature(bytes);
        EXPECT_TRUE(key.publicKey().verify(bytes, signature));
    }
}

// The case of the DeviceKeyError f throws, nothing when it throws none (any other
// exception fails the test).
template <class F>
std::optional<DeviceKeyError::Code> deviceKeyFailure(F&& f) {
    return hushwarden::testing::thrownCode<DeviceKeyError>(std::forward<F>(f));
}

}  // namespace hushwarden::devicekeys_test
