#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "platform/base/SecretBytes.h"
#include "platform/base/UniqueFd.h"

#include "platform/devicekeys/DeviceKeyBackend.h"
#include "platform/files/FileIdentity.h"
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
// The caller walks and judges the support root and hands it over open; the device key read
// through it on first use is then held for the life of this object. Every later create and
// restore still checks, before the held key is used: that the held support root is still
// one nobody else can change, that the DeviceKeys folder is private (opened and judged
// again), and that the name device-key-v1 still leads to the very file that was read
// (FileIdentity::unmodified: device, inode, type and mode, links, owner, size,
// modification and change times). Anything else reopens and judges the file again, so a
// folder or file made unsafe, replaced or rewritten after the first use is refused or
// re-read at the next.
//
// A device key is made only where no key was ever wrapped under one: a restore never
// makes one, and the first key wrapped or unwrapped leaves the mark wrappedKeysFileName
// beside the device key, after which a missing device key is deviceKeyMissing and
// nothing on disk changes. A new device key there would only turn every stored key into
// one that "belongs to another computer".
// Thread-safe; several processes may use one support root at once.
class SoftwareDeviceKeyBackend final : public DeviceKeyBackend {
public:
    // The folder below the support root that holds the device key.
    static constexpr std::string_view folderName = "DeviceKeys";
    static constexpr std::string_view deviceKeyFileName = "device-key-v1";
    // Present once a key has been wrapped under the device key (empty, 0600).
    static constexpr std::string_view wrappedKeysFileName = "wrapped-keys-v1";

    // supportRoot: the open support-root folder, already walked and judged by the caller.
    // Nothing is touched until the first use. lockState must outlive this backend and
    // every key it returns.
    SoftwareDeviceKeyBackend(UniqueFd supportRoot, const SessionLockState& lockState) noexcept;

    // Opens the device key, creating it (and its folder) on first use. Also true when it
    // is missing while keys wrapped under it remain: every use then refuses with
    // deviceKeyMissing, which tells the user more than "not available" would.
    [[nodiscard]] bool isAvailable() noexcept override;
    // Moves each time the device key is read from its file.
    [[nodiscard]] std::optional<std::uint64_t> heldKeyGeneration() noexcept override;

    [[nodiscard]] std::unique_ptr<DeviceKeyAgreementKey> createKeyAgreementKey(DeviceKeyAccessFlags access) override;
    [[nodiscard]] std::unique_ptr<DeviceSigningKey> createSigningKey(DeviceKeyAccessFlags access) override;
    [[nodiscard]] std::unique_ptr<DeviceKeyAgreementKey> restoreKeyAgreementKey(
        std::span<const unsigned char> dataRepresentation, const AuthenticationContext* context) override;
    [[nodiscard]] std::unique_ptr<DeviceSigningKey> restoreSigningKey(std::span<const unsigned char> dataRepresentation,
                                                                    const AuthenticationContext* context) override;

private:
    struct HeldDeviceKey {
        FileIdentity identity;  // of the file it was read from, compared before every reuse
        SecretBytes key;
    };

    enum class WhenMissing { create, refuse };

    // The device key; with create, made when missing and no key was wrapped yet. Throws
    // DeviceKeyError unavailable, or deviceKeyMissing.
    [[nodiscard]] SecretBytes openDeviceKey(WhenMissing whenMissing) const;
    // Leaves the mark that keys are wrapped under the device key, once per backend.
    void markWrappedKeys() const;
    void markAfterRestore() const noexcept;
    const UniqueFd supportRoot_;
    const SessionLockState& lockState_;
    // Guarded by mutex_; filled by the first use, dropped whenever a check fails.
    mutable std::mutex mutex_;
    mutable std::optional<HeldDeviceKey> heldKey_;
    mutable std::uint64_t heldGeneration_ = 0;  // counts the reads that filled heldKey_
    mutable bool wrappedKeysMarked_ = false;
};

}  // namespace hushwarden
