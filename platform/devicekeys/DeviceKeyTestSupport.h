#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testkit/Errors.h"

#include "platform/devicekeys/DeviceKeyBackend.h"
#include "platform/devicekeys/FakeDeviceKeyBackend.h"
#include "platform/devicekeys/WrappedDeviceKeyBackend.h"
#include "platform/devicekeys/testing/SoftwareTpm.h"
#include "platform/files/SafeFiles.h"
#include "platform/session/FakeSessionLockState.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden::devicekeys_test {

inline constexpr DeviceKeyAccessFlags kUsage = DeviceKeyAccessFlags::privateKeyUsage;
inline constexpr DeviceKeyAccessFlags kPresence = DeviceKeyAccessFlags::userPresence;
inline constexpr DeviceKeyAccessFlags kUnlocked = DeviceKeyAccessFlags::whenUnlocked;

// software: the device key in a plain file; tpm: sealed by a software TPM of the computer's own.
enum class BackendKind { fake, software, tpm };
enum class KeyKind { agreement, signing };

inline const char* name(BackendKind kind) {
    switch (kind) {
    case BackendKind::fake: return "Fake";
    case BackendKind::software: return "Software";
    case BackendKind::tpm: return "Tpm";
    }
    return "";
}
inline const char* name(KeyKind kind) { return kind == KeyKind::agreement ? "Agreement" : "Signing"; }

// The support root at path, created on the way as a store's caller would, for the
// wrapped backend to hold.
inline UniqueFd openSupportRoot(const std::string& path) {
    return SafeFiles::openAbsoluteDirectory(path, SafeFiles::MissingFolders::create);
}

// Whether swtpm runs here: the one reason a TPM test skips.
inline bool softwareTpmRuns() { return testing::SoftwareTpm::canRun(); }

// One computer: its own home (for the backends on files), its own device key and, for the
// TPM kind, its own TPM. Stored keys are told by a flag the test sets, standing in for the
// items that would hold them.
class Computer {
public:
    Computer(BackendKind kind, const SessionLockState& lockState) : lockState_(lockState) {
        if (kind == BackendKind::tpm) tpm_ = std::make_unique<testing::SoftwareTpm>();
        if (kind == BackendKind::fake) {
            backend_ = std::make_unique<testing::FakeDeviceKeyBackend>(lockState);
        } else {
            backend_ = openBackend();
        }
    }

    // Another process of this user on this computer: the same home and TPM.
    [[nodiscard]] std::unique_ptr<WrappedDeviceKeyBackend> openBackend() const {
        return std::make_unique<WrappedDeviceKeyBackend>(openSupportRoot(supportRoot()), lockState_,
                                                         [this] { return keysStored; }, tpmAccess());
    }
    [[nodiscard]] TpmAccess tpmAccess() const { return tpm_ ? tpm_->access() : testing::noTpm(); }

    [[nodiscard]] DeviceKeyBackend& backend() { return *backend_; }
    [[nodiscard]] testing::SoftwareTpm* tpm() { return tpm_.get(); }
    [[nodiscard]] std::string supportRoot() const { return home_ / "support"; }
    [[nodiscard]] const testing::TempDirectory& home() const { return home_; }

    // Whether the items of keys wrapped under the device key exist.
    bool keysStored = false;

private:
    const SessionLockState& lockState_;
    testing::TempDirectory home_;
    std::unique_ptr<testing::SoftwareTpm> tpm_;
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

// Every file and folder under root with the bytes of each file: equal before and after
// when nothing on disk changed.
inline std::map<std::string, std::string> treeOf(const std::string& root) {
    std::map<std::string, std::string> tree;
    if (!std::filesystem::exists(root)) return tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        tree[entry.path().string()] = entry.is_regular_file() ? testing::readFile(entry.path().string()) : "<folder>";
    }
    return tree;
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
