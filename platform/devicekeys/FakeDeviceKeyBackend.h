#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/base/SecretBytes.h"
#include "platform/devicekeys/DeviceKeyBackend.h"
#include "platform/session/SessionLockState.h"

namespace hushwarden::testing {

// Test-only backend (library hw_devicekeys_testing, never linked into a program): the
// wrapped backend's format and access checks under a device key that lives only in this
// object, so tests of the stores need no files. Two instances are two computers: a
// representation made by one does not restore in the other. Thread-safe.
//
// When the tests run with device keys sealed by a TPM (testsSealDeviceKeysWithTpm), every
// create and restore goes instead through the real backend over a private folder of its
// own, its device key sealed by the program's software TPM: the suites that use this
// backend then run whole against the TPM.
class FakeDeviceKeyBackend final : public DeviceKeyBackend {
public:
    // lockState must outlive this backend and every key it returns.
    explicit FakeDeviceKeyBackend(const SessionLockState& lockState);
    ~FakeDeviceKeyBackend() override;

    // While unavailable, isAvailable() is false and every create and restore throws
    // DeviceKeyError unavailable, like a computer without secure key storage. Keys already
    // handed out keep working.
    void setAvailable(bool available) noexcept { available_.store(available, std::memory_order_release); }

    [[nodiscard]] bool isAvailable() noexcept override;
    [[nodiscard]] std::optional<std::uint64_t> heldKeyGeneration() noexcept override;
    [[nodiscard]] DeviceKeyStorageStatus storageStatus() noexcept override;

    [[nodiscard]] std::unique_ptr<DeviceKeyAgreementKey> createKeyAgreementKey(DeviceKeyAccessFlags access) override;
    [[nodiscard]] std::unique_ptr<DeviceSigningKey> createSigningKey(DeviceKeyAccessFlags access) override;
    [[nodiscard]] std::unique_ptr<DeviceKeyAgreementKey> restoreKeyAgreementKey(
        std::span<const unsigned char> dataRepresentation, const AuthenticationContext* context) override;
    [[nodiscard]] std::unique_ptr<DeviceSigningKey> restoreSigningKey(std::span<const unsigned char> dataRepresentation,
                                                                    const AuthenticationContext* context) override;

private:
    void requireAvailable() const;

    const SessionLockState& lockState_;
    const SecretBytes deviceKey_;
    std::atomic<bool> available_{true};
    std::string sealedFolder_;                   // with the TPM: the private support root
    std::unique_ptr<DeviceKeyBackend> sealed_;  // with the TPM: the real backend over it
};

}  // namespace hushwarden::testing
