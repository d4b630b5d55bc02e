#pragma once

#include <string>
#include <string_view>

#include "platform/devicekeys/DeviceKeyBackend.h"
#include "platform/session/SessionLockState.h"

namespace hushwarden {

// The default backend: every key's scalar is wrapped (WrappedDeviceKeyFormat) under one
// 32-byte device key kept in supportRoot/DeviceKeys/device-key-v1 (folder 0700, file
// 0600).
//
// Be clear about what this is: without a TPM, the device key is an ordinary file, and any
// process running as this user (or as root) can read it and unwrap every key. It keeps
// other users out, makes a copied item useless on another computer or under another
// account, and makes the access flags tamper-evident; it does not make a key's private
// half unreachable the way a secure element does, and user presence is enforced by this
// code, not by hardware.
//
// Every create and restore opens the folder and the file again and judges both on their
// descriptors, so a folder or file made unsafe after the first use is refused at the next.
// Thread-safe; several processes may use one support root at once.
class SoftwareDeviceKeyBackend final : public DeviceKeyBackend {
public:
    static constexpr std::string_view deviceKeyFileName = "device-key-v1";

    // Stores the path and the lock state source; touches nothing on disk. The support root
    // is an absolute path (HushwardenPaths::supportRootDirectory, or a test's home);
    // lockState must outlive this backend and every key it returns.
    SoftwareDeviceKeyBackend(std::string supportRootDirectory, const SessionLockState& lockState);

    // Opens the device key, creating it (and the folders on the way) on first use.
    [[nodiscard]] bool isAvailable() noexcept override;

    [[nodiscard]] std::unique_ptr<DeviceKeyAgreementKey> createKeyAgreementKey(DeviceKeyAccessFlags access) override;
    [[nodiscard]] std::unique_ptr<DeviceSigningKey> createSigningKey(DeviceKeyAccessFlags access) override;
    [[nodiscard]] std::unique_ptr<DeviceKeyAgreementKey> restoreKeyAgreementKey(
        std::span<const unsigned char> dataRepresentation, const AuthenticationContext* context) override;
    [[nodiscard]] std::unique_ptr<DeviceSigningKey> restoreSigningKey(std::span<const unsigned char> dataRepresentation,
                                                                    const AuthenticationContext* context) override;

private:
    // The device key, created on first use. Throws DeviceKeyError unavailable.
    [[nodiscard]] SecretBytes openDeviceKey() const;

    std::string supportRoot_;
    const SessionLockState& lockState_;
};

}  // namespace hushwarden
