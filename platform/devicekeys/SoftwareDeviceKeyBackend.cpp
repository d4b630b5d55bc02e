#include "platform/devicekeys/SoftwareDeviceKeyBackend.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/files/FileDescriptorSecurityPolicy.h"
#include "platform/files/SafeFiles.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/devicekeys/TpmSealedDeviceKey.h"
#include "platform/devicekeys/WrappedDeviceKeyFormat.h"

namespace hushwarden {

namespace {

using Format = WrappedDeviceKeyFormat;

[[noreturn]] void unavailable() { throw DeviceKeyError(DeviceKeyError::Code::unavailable); }
[[noreturn]] void deviceKeyMissing() { throw DeviceKeyError(DeviceKeyError::Code::deviceKeyMissing); }

// The kind a device key file's bytes are of: the plain key has exactly its size, a sealed
// one its magic. Anything else is damage or a plant: refused, never replaced, since a new
// key would silently orphan every key wrapped under the old one.
DeviceKeyProtection protectionOf(std::span<const unsigned char> bytes) noexcept {
    if (bytes.size() == Format::kDeviceKeySize) return DeviceKeyProtection::file;
    if (TpmSealedDeviceKey::isSealed(bytes)) return DeviceKeyProtection::tpm;
    return DeviceKeyProtection::unknown;
}

// The DeviceKeys folder, judged private; nothing when it does not exist.
std::optional<UniqueFd> openFolderIfExists(const UniqueFd& supportRoot) {
    try {
        return SafeFiles::openDirectoryAt(supportRoot, SoftwareDeviceKeyBackend::folderName);
    } catch (const SafeFilesError& error) {
        if (error.code() != SafeFilesError::Code::notFound) throw;
    }
    return std::nullopt;
}

}  // namespace

WrappedKeysCheck wrappedKeysIn(ItemStore& items, std::span<const std::string_view> services) {
    return [&items, names = std::vector<std::string>(services.begin(), services.end())] {
        for (const std::string& service : names) {
            const ItemListResult listed = items.copyAll(service, 0, 0);
            if (listed.status == KeychainStatus::success) return true;
            if (listed.status != KeychainStatus::itemNotFound) unavailable();
        }
        return false;
    };
}

SoftwareDeviceKeyBackend::SoftwareDeviceKeyBackend(UniqueFd supportRoot, const SessionLockState& lockState,
                                                   WrappedKeysCheck wrappedKeys, TpmAccess tpm) noexcept
    : supportRoot_(std::move(supportRoot)), lockState_(lockState), wrappedKeys_(std::move(wrappedKeys)),
      tpm_(std::move(tpm)) {}

// The device key file as it stands, judged private, opened (unsealed by the TPM for the
// sealed kind) with the identity of the file it was read from; nothing when it does not
// exist yet.
std::optional<SoftwareDeviceKeyBackend::HeldDeviceKey> SoftwareDeviceKeyBackend::readDeviceKey(
    const UniqueFd& folder) const {
    std::optional<UniqueFd> file = SafeFiles::openRegularFileIfExists(folder, deviceKeyFileName);
    if (!file) return std::nullopt;
    const std::optional<FileIdentity> identity = FileIdentity::ofDescriptor(*file);
    if (!identity) unavailable();
    SecretBytes bytes = SafeFiles::readCapped(*file, TpmSealedDeviceKey::kMaxSealedSize);
    switch (protectionOf(bytes.expose())) {
    case DeviceKeyProtection::file: return HeldDeviceKey{*identity, std::move(bytes), DeviceKeyProtection::file};
    case DeviceKeyProtection::tpm:
        return HeldDeviceKey{*identity, TpmSealedDeviceKey::unseal(tpm_, bytes.expose(), Format::kDeviceKeySize),
                             DeviceKeyProtection::tpm};
    default: unavailable();
    }
}

bool SoftwareDeviceKeyBackend::wrappedKeysStored() const {
    if (wrappedKeysHere_) return true;
    try {
        // No answer is no permission: only a store known to hold no wrapped key may get a
        // new device key.
        return !wrappedKeys_ || wrappedKeys_();
    } catch (...) {
        unavailable();
    }
}

SecretBytes SoftwareDeviceKeyBackend::openDeviceKey(WhenMissing whenMissing) const {
    const std::lock_guard lock(mutex_);
    try {
        // The held support root must still be one nobody else can change, as the walk
        // that opened it judged it.
        if (!FileDescriptorSecurityPolicy::isTrustedAncestorDirectory(supportRoot_.get(), ::getuid())) {
            throw SafeFilesError(SafeFilesError::Code::unsafeObject);
        }
        const UniqueFd& root = supportRoot_;
        if (heldKey_) {
            // The folder is judged at every use, as on the first; only the key file's
            // read (and its unsealing) is saved, and only while its name still leads to
            // the file we read. A missing folder is left to the full path below, which
            // treats it as it always has; an unsafe one throws here.
            const std::optional<UniqueFd> folder = openFolderIfExists(root);
            struct stat st {};
            const std::string name(deviceKeyFileName);
            if (folder && ::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                FileIdentity::of(st).unmodified(heldKey_->identity)) {
                return heldKey_->key.clone();
            }
            heldKey_.reset();
            // Changed or gone: read and judged again from the start, below.
        }
        std::optional<UniqueFd> existingFolder = openFolderIfExists(root);
        if (existingFolder) {
            if (std::optional<HeldDeviceKey> existing = readDeviceKey(*existingFolder)) {
                heldKey_ = std::move(existing);
                ++heldGeneration_;
                heldProtection_.store(heldKey_->protection);
                return heldKey_->key.clone();
            }
        }
        // A key to restore was wrapped under a device key, and so were the keys of every
        // item that says so: without a device key, nothing is made, not even the folder.
        if (whenMissing == WhenMissing::refuse || wrappedKeysStored()) deviceKeyMissing();

        SecretBytes fresh = secureRandomSecret(Format::kDeviceKeySize);
        // Sealed before anything is written: a TPM that does not answer leaves nothing behind.
        const bool sealed = tpm_.availability() == TpmAvailability::usable;
        const SecretBytes content =
            sealed ? SecretBytes::copyOf(TpmSealedDeviceKey::seal(tpm_, fresh)) : fresh.clone();
        const UniqueFd folder =
            existingFolder ? std::move(*existingFolder) : SafeFiles::ensureDirectoryAt(root, folderName, 0700);
        try {
            // Add-only: the name appears whole (written, synced, then renamed) or not at all.
            // Not held: the next use reads it back through the judged open like any key.
            SafeFiles::writeFileAtomically(folder, deviceKeyFileName, content.expose(), 0600,
                                           SafeFiles::ReplaceMode::addOnly);
            heldProtection_.store(sealed ? DeviceKeyProtection::tpm : DeviceKeyProtection::file);
            return fresh;
        } catch (const SafeFilesError& error) {
            if (error.code() != SafeFilesError::Code::alreadyExists) throw;
        }
        // Another process created the key between our look and our add. Take the one that
        // won, so both processes wrap under the same key.
        if (std::optional<HeldDeviceKey> winner = readDeviceKey(folder)) {
            heldKey_ = std::move(winner);
            ++heldGeneration_;
            heldProtection_.store(heldKey_->protection);
            return heldKey_->key.clone();
        }
        unavailable();
    } catch (const SafeFilesError&) {
        heldKey_.reset();
        unavailable();
    } catch (const std::system_error&) {
        heldKey_.reset();
        unavailable();
    }
}

std::optional<std::uint64_t> SoftwareDeviceKeyBackend::heldKeyGeneration() noexcept {
    const std::lock_guard lock(mutex_);
    if (!heldKey_) return std::nullopt;
    return heldGeneration_;
}

DeviceKeyStorageStatus SoftwareDeviceKeyBackend::storageStatus() noexcept {
    DeviceKeyStorageStatus status;
    status.tpm = tpm_.availability();
    status.protection = heldProtection_.load();
    if (status.protection != DeviceKeyProtection::unknown) return status;
    // Nothing read yet: the file's kind, looked at without the lock (a use may be waiting
    // for the TPM) and without unsealing.
    try {
        const std::optional<UniqueFd> folder = openFolderIfExists(supportRoot_);
        std::optional<UniqueFd> file;
        if (folder) file = SafeFiles::openRegularFileIfExists(*folder, deviceKeyFileName);
        status.protection = file ? protectionOf(SafeFiles::readCapped(*file, TpmSealedDeviceKey::kMaxSealedSize).expose())
                                 : DeviceKeyProtection::none;
    } catch (...) {
        status.protection = DeviceKeyProtection::unknown;
    }
    return status;
}

bool SoftwareDeviceKeyBackend::isAvailable() noexcept {
    try {
        (void)openDeviceKey(WhenMissing::create);
        return true;
    } catch (const DeviceKeyError& error) {
        // The backend is there and every use says what is wrong with it, in better words
        // than "not available".
        return error.code() == DeviceKeyError::Code::deviceKeyMissing ||
               error.code() == DeviceKeyError::Code::invalidRepresentation;
    } catch (...) {
        return false;
    }
}

std::unique_ptr<DeviceKeyAgreementKey> SoftwareDeviceKeyBackend::createKeyAgreementKey(DeviceKeyAccessFlags access) {
    if (!isValidAccessControl(access)) throw DeviceKeyError(DeviceKeyError::Code::invalidAccessControl);
    const SecretBytes deviceKey = openDeviceKey(WhenMissing::create);
    auto key =
        Format::keyAgreementKey(Format::wrapNew(Format::Kind::keyAgreement, access, deviceKey), lockState_, nullptr);
    const std::lock_guard lock(mutex_);
    wrappedKeysHere_ = true;
    return key;
}

std::unique_ptr<DeviceSigningKey> SoftwareDeviceKeyBackend::createSigningKey(DeviceKeyAccessFlags access) {
    if (!isValidAccessControl(access)) throw DeviceKeyError(DeviceKeyError::Code::invalidAccessControl);
    const SecretBytes deviceKey = openDeviceKey(WhenMissing::create);
    auto key = Format::signingKey(Format::wrapNew(Format::Kind::signing, access, deviceKey), lockState_, nullptr);
    const std::lock_guard lock(mutex_);
    wrappedKeysHere_ = true;
    return key;
}

std::unique_ptr<DeviceKeyAgreementKey> SoftwareDeviceKeyBackend::restoreKeyAgreementKey(
    std::span<const unsigned char> dataRepresentation, const AuthenticationContext* context) {
    const SecretBytes deviceKey = openDeviceKey(WhenMissing::refuse);
    return Format::keyAgreementKey(Format::unwrap(Format::Kind::keyAgreement, dataRepresentation, deviceKey),
                                   lockState_, context);
}

std::unique_ptr<DeviceSigningKey> SoftwareDeviceKeyBackend::restoreSigningKey(
    std::span<const unsigned char> dataRepresentation, const AuthenticationContext* context) {
    const SecretBytes deviceKey = openDeviceKey(WhenMissing::refuse);
    return Format::signingKey(Format::unwrap(Format::Kind::signing, dataRepresentation, deviceKey), lockState_,
                              context);
}

}  // namespace hushwarden
