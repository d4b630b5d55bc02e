#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "platform/base/SecretBytes.h"
#include "platform/base/UniqueFd.h"

#include "platform/devicekeys/DeviceKeyBackend.h"
#include "platform/devicekeys/TpmAccess.h"
#include "platform/files/FileIdentity.h"
#include "platform/keychain/ItemStore.h"
#include "platform/session/SessionLockState.h"

namespace hushwarden {

// Answers whether any key wrapped under the device key is stored (the items that hold
// the keys' representations), throwing when it cannot tell.
using WrappedKeysCheck = std::function<bool()>;

// The check over an item store: true while any item of these services (those that hold
// representations of wrapped keys) exists. A service that cannot be read throws.
[[nodiscard]] WrappedKeysCheck wrappedKeysIn(ItemStore& items, std::span<const std::string_view> services);

// The backend of this computer: every key's scalar is wrapped (WrappedDeviceKeyFormat)
// under one 32-byte device key kept in supportRoot/DeviceKeys/device-key-v1 (folder 0700,
// file 0600), in one of two kinds, recorded in the file itself:
//   - sealed by the TPM (TpmSealedDeviceKey): the file holds the sealed object, which only
//     this computer's TPM opens. Copies of the files on another computer, or a disk taken
//     out of this one, open nothing;
//   - a plain file: the 32 bytes themselves.
// A new device key is sealed by the TPM when this user can use it (TpmAccess), else kept
// as a file; a key keeps the kind it was made with.
//
// Be clear about what this is: with either kind, any process running as this user (or as
// root) on this computer can get the device key (read the file, or ask the TPM to unseal)
// and unwrap every key. The keys' private halves live in this process while used, and
// user presence is enforced by this code, not by hardware. It keeps other users out,
// makes a copied item useless under another account, and makes the access flags
// tamper-evident; the TPM kind also makes copied files useless on another computer.
//
// The TPM is used only when the device key is read from its file (once, then held in
// wiped memory), never for an agreement or a signature. The caller walks and judges the
// support root and hands it over open; the device key read through it on first use is
// held for the life of this object. Every later create and restore still checks, before
// the held key is used: that the held support root is still one nobody else can change,
// that the DeviceKeys folder is private (opened and judged again), and that the name
// device-key-v1 still leads to the very file that was read (FileIdentity::unmodified:
// device, inode, type and mode, links, owner, size, modification and change times).
// Anything else reopens and judges the file again, so a folder or file made unsafe,
// replaced or rewritten after the first use is refused or re-read at the next.
//
// A device key is made only where no key wrapped under one is stored, as wrappedKeys
// tells: a restore never makes one, and while wrapped keys exist a missing device key
// (file or whole folder) is deviceKeyMissing and nothing on disk changes. A new device
// key there would only turn every stored key into one that "belongs to another computer".
// For the same reason a damaged key file (neither a whole key nor a whole sealed key) is
// deviceKeyDamaged and never replaced while keys depend on it.
//
// Before first use the other way round: a key file that no key depends on yet is not
// trusted, since someone else may have put it there and kept a copy (values wrapped under
// it would then open wherever that copy goes, and a plain key would be adopted where the
// TPM is offered). Keys depend on a device key when their items exist, when this process
// wrapped keys under it (their items may not be written yet), or when another process of
// this user holds it for making keys: every backend that takes the key up for creating
// keys holds a shared lock on the key file for as long as it holds the key, taken before
// the file has its name when it wrote the file itself. A file with none of these is
// replaced, when the first key is created, by a new key of the kind this computer offers,
// under an exclusive lock on the old file so no other process can take it up meanwhile.
// So processes starting together still agree on one key, and an existing store, between
// the deletion and the writing of its key items (a reset, a log started again), never
// loses its key. The folder's writers (a new key, a replacement) take an exclusive lock on
// the folder, under which leftovers of a killed write (".hwtmp-*") are removed.
//
// The TPM is asked without the backend's lock held: a use of the key this backend already
// holds, or a question about it, never waits behind a TPM that does not answer.
// Thread-safe; several processes may use one support root at once.
class WrappedDeviceKeyBackend final : public DeviceKeyBackend {
public:
    // The folder below the support root that holds the device key.
    static constexpr std::string_view folderName = "DeviceKeys";
    static constexpr std::string_view deviceKeyFileName = "device-key-v1";

    // supportRoot: the open support-root folder, already walked and judged by the caller.
    // Nothing is touched until the first use. lockState must outlive this backend and
    // every key it returns; wrappedKeys is asked only when no device key is found.
    WrappedDeviceKeyBackend(UniqueFd supportRoot, const SessionLockState& lockState, WrappedKeysCheck wrappedKeys,
                            TpmAccess tpm = TpmAccess::thisComputer()) noexcept;

    // Opens the device key, creating it (and its folder) on first use. Also true when it
    // is missing while wrapped keys remain, damaged, or when the TPM refuses its sealed
    // key: every use then refuses with deviceKeyMissing, deviceKeyDamaged or
    // invalidRepresentation, which tell the user more than "not available" would.
    [[nodiscard]] bool isAvailable() noexcept override;
    // Moves each time the device key is read from its file.
    [[nodiscard]] std::optional<std::uint64_t> heldKeyGeneration() noexcept override;
    [[nodiscard]] DeviceKeyStorageStatus storageStatus() noexcept override;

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
        DeviceKeyProtection protection;
        // The key file, open. With a shared lock when taken up for creating keys: no other
        // process replaces a key while this one may wrap keys under it.
        UniqueFd file;
        bool claimed = false;
    };

    enum class WhenMissing { create, refuse };
    enum class Claim { held, unclaimed, busy };

    // The device key; with create, made when missing and no wrapped key is stored, and
    // made anew in place of a file no key depends on. Throws DeviceKeyError unavailable,
    // deviceKeyMissing, deviceKeyDamaged, or invalidRepresentation (a sealed key the TPM
    // refuses).
    [[nodiscard]] SecretBytes openDeviceKey(WhenMissing whenMissing) const;
    [[nodiscard]] SecretBytes takeUp(std::unique_lock<std::mutex>& lock, WhenMissing whenMissing) const;
    // For creating keys: held (shared lock taken), unclaimed (nothing depends on it; the
    // exclusive lock is taken, for replacing it), or busy (being replaced elsewhere).
    [[nodiscard]] Claim claim(const UniqueFd& file) const;
    // A new device key written under its name, with its folder when missing. Nothing when
    // another process wrote one first (or replaced the one being replaced).
    [[nodiscard]] std::optional<SecretBytes> writeNewDeviceKey(std::unique_lock<std::mutex>& lock,
                                                               std::optional<UniqueFd> folder,
                                                               const std::optional<FileIdentity>& replacing) const;
    [[nodiscard]] SecretBytes hold(HeldDeviceKey key) const;
    [[nodiscard]] bool wrappedKeysStored() const;

    const UniqueFd supportRoot_;
    const SessionLockState& lockState_;
    const WrappedKeysCheck wrappedKeys_;
    const TpmAccess tpm_;
    // Guarded by mutex_; filled by the first use, dropped whenever a check fails.
    mutable std::mutex mutex_;
    mutable std::optional<HeldDeviceKey> heldKey_;
    mutable std::uint64_t heldGeneration_ = 0;  // counts the reads that filled heldKey_
    // This process wrapped keys under the device key it holds; their items may not be
    // written yet, so the store cannot tell of them.
    mutable bool wrappedKeysHere_ = false;
    // The kind of the key last read, for storageStatus, which never waits for a TPM.
    mutable std::atomic<DeviceKeyProtection> heldProtection_{DeviceKeyProtection::unknown};
};

}  // namespace hushwarden
