#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/SecretBytes.h"
#include "platform/base/UniqueFd.h"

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
// The first use walks the support root from "/" and judges every folder on the way; the
// opened support root and the device key read through it are then held for the life of
// this object. Every later create and restore still checks, before the held key is used:
// that the support-root path still names the held folder (not a link, not a folder put
// in its place), that the held folder is still one nobody else can change, that the
// DeviceKeys folder is private (opened and judged again), and that the name device-key-v1
// still leads to the very file that was read (device, inode, type and mode, links, owner,
// size, modification and change times). Anything else reopens and judges the file again,
// so a folder or file made unsafe, replaced or rewritten after the first use is refused or
// re-read at the next.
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
    // What the held device key was read from: compared with an fstatat of its name
    // before every reuse.
    struct FileIdentity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint32_t mode = 0;
        std::uint64_t linkCount = 0;
        std::uint32_t owner = 0;
        std::int64_t size = 0;
        std::int64_t modifiedSeconds = 0;
        std::int64_t modifiedNanoseconds = 0;
        std::int64_t changedSeconds = 0;
        std::int64_t changedNanoseconds = 0;
        friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
    };
    struct HeldDeviceKey {
        FileIdentity identity;
        SecretBytes key;
    };

    // The device key, created on first use. Throws DeviceKeyError unavailable.
    [[nodiscard]] SecretBytes openDeviceKey() const;
    // The support root: the held one while its path still names it, else walked again.
    [[nodiscard]] const UniqueFd& supportRootFolder() const;

    std::string supportRoot_;
    const SessionLockState& lockState_;
    // Guarded by mutex_; filled by the first use, dropped whenever a check fails.
    mutable std::mutex mutex_;
    mutable UniqueFd heldRoot_;
    mutable std::optional<HeldDeviceKey> heldKey_;
};

}  // namespace hushwarden
