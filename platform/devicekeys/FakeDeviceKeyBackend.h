#pragma once

#include <atomic>

#include "platform/base/SecretBytes.h"
#include "platform/devicekeys/DeviceKeyBackend.h"
#include "platform/session/SessionLockState.h"

namespace hushwarden::testing {

// Test-only backend (library hw_devicekeys_testing, never linked into a program): the
// software backend's format and access checks under a device key that lives only in this
// object, so tests of the stores need no files. Two instances are two computers: a
// representation made by one does not restore in the other. Thread-safe.
class FakeDeviceKeyBackend final : public DeviceKeyBackend {
public:
    // lockState must outlive this backend and every key it returns.
    explicit FakeDeviceKeyBackend(const SessionLockState& lockState);

    // While unavailable, isAvailable() is false and every create and restore throws
    // DeviceKeyError unavailable, like a computer without secure key storage. Keys already
    // handed out keep working.
    void setAvailable(bool available) noexcept { available_.store(available, std::memory_order_release); }

    [[nodiscard]] bool isAvailable() noexcept override { return available_.load(std::memory_order_acquire); }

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
};

}  // namespace hushwarden::testing
