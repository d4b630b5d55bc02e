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

#include "platform/files/FileDescriptorSecurityPolicy.h"
#include "platform/files/SafeFiles.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/devicekeys/WrappedDeviceKeyFormat.h"

namespace hushwarden {

namespace {

using Format = WrappedDeviceKeyFormat;

[[noreturn]] void unavailable() { throw DeviceKeyError(DeviceKeyError::Code::unavailable); }
[[noreturn]] void deviceKeyMissing() { throw DeviceKeyError(DeviceKeyError::Code::deviceKeyMissing); }

// Anything under the mark's name counts: a planted object must not let a new device key
// replace the one that is gone.
bool wrappedKeysMarked(const UniqueFd& folder) {
    struct stat st {};
    const std::string name(SoftwareDeviceKeyBackend::wrappedKeysFileName);
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno != ENOENT) unavailable();
    return false;
}

// The device key file as it stands, judged private, with the identity of the file it was
// read from; nothing when it does not exist yet. A file of any other size is damage or a
// plant: refused, never replaced, since a new key would silently orphan every key wrapped
// under the old one.
template <class Held>
std::optional<Held> readDeviceKey(const UniqueFd& folder) {
    std::optional<UniqueFd> file = SafeFiles::openRegularFileIfExists(folder, SoftwareDeviceKeyBackend::deviceKeyFileName);
    if (!file) return std::nullopt;
    const std::optional<FileIdentity> identity = FileIdentity::ofDescriptor(*file);
    if (!identity) unavailable();
    SecretBytes key = SafeFiles::readCapped(*file, Format::kDeviceKeySize);
    if (key.size() != Format::kDeviceKeySize) unavailable();
    return Held{*identity, std::move(key)};
}

}  // namespace

SoftwareDeviceKeyBackend::SoftwareDeviceKeyBackend(UniqueFd supportRoot, const SessionLockState& lockState) noexcept
    : supportRoot_(std::move(supportRoot)), lockState_(lockState) {}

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
            // read is saved, and only while its name still leads to the file we read.
            // A missing folder is left to the full path below, which treats it as it
            // always has; an unsafe one throws here.
            std::optional<UniqueFd> folder;
            try {
                folder = SafeFiles::openDirectoryAt(root, folderName);
            } catch (const SafeFilesError& error) {
                if (error.code() != SafeFilesError::Code::notFound) throw;
            }
            struct stat st {};
            const std::string name(deviceKeyFileName);
            if (folder && ::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                FileIdentity::of(st).unmodified(heldKey_->identity)) {
                return heldKey_->key.clone();
            }
            heldKey_.reset();
            // Changed or gone: read and judged again from the start, below.
        }
        // A key to restore was wrapped under a device key: without one, nothing is made,
        // not even the folder.
        if (whenMissing == WhenMissing::refuse) {
            try {
                (void)SafeFiles::openDirectoryAt(root, folderName);
            } catch (const SafeFilesError& error) {
                if (error.code() == SafeFilesError::Code::notFound) deviceKeyMissing();
                throw;
            }
        }
        const UniqueFd folder = SafeFiles::ensureDirectoryAt(root, folderName, 0700);
        if (std::optional<HeldDeviceKey> existing = readDeviceKey<HeldDeviceKey>(folder)) {
            heldKey_ = std::move(existing);
            ++heldGeneration_;
            return heldKey_->key.clone();
        }
        // This process wrapped keys itself, or some process left the mark: either way the
        // key that is gone has keys that depend on it.
        if (whenMissing == WhenMissing::refuse || wrappedKeysMarked_ || wrappedKeysMarked(folder)) {
            deviceKeyMissing();
        }

        SecretBytes fresh = secureRandomSecret(Format::kDeviceKeySize);
        try {
            // Add-only: the name appears whole (written, synced, then renamed) or not at all.
            // Not held: the next use reads it back through the judged open like any key.
            SafeFiles::writeFileAtomically(folder, deviceKeyFileName, fresh.expose(), 0600,
                                           SafeFiles::ReplaceMode::addOnly);
            return fresh;
        } catch (const SafeFilesError& error) {
            if (error.code() != SafeFilesError::Code::alreadyExists) throw;
        }
        // Another process created the key between our look and our add. Take the one that
        // won, so both processes wrap under the same key.
        if (std::optional<HeldDeviceKey> winner = readDeviceKey<HeldDeviceKey>(folder)) {
            heldKey_ = std::move(winner);
            ++heldGeneration_;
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

void SoftwareDeviceKeyBackend::markWrappedKeys() const {
    const std::lock_guard lock(mutex_);
    if (wrappedKeysMarked_) return;
    try {
        const UniqueFd folder = SafeFiles::openDirectoryAt(supportRoot_, folderName);
        if (!wrappedKeysMarked(folder)) {
            SafeFiles::writeFileAtomically(folder, wrappedKeysFileName, {}, 0600, SafeFiles::ReplaceMode::addOnly);
        }
    } catch (const SafeFilesError& error) {
        // Another process made it first.
        if (error.code() != SafeFilesError::Code::alreadyExists) unavailable();
    } catch (const std::system_error&) {
        unavailable();
    }
    wrappedKeysMarked_ = true;
}

void SoftwareDeviceKeyBackend::markAfterRestore() const noexcept {
    // Keys wrapped before the mark existed get it at their first use. A mark that cannot
    // be written now is tried again at the next restore; the key itself is sound.
    try {
        markWrappedKeys();
    } catch (...) {
    }
}

bool SoftwareDeviceKeyBackend::isAvailable() noexcept {
    try {
        (void)openDeviceKey(WhenMissing::create);
        return true;
    } catch (const DeviceKeyError& error) {
        // The backend is there and every use says what is wrong with it, in better words
        // than "not available".
        return error.code() == DeviceKeyError::Code::deviceKeyMissing;
    } catch (...) {
        return false;
    }
}

std::unique_ptr<DeviceKeyAgreementKey> SoftwareDeviceKeyBackend::createKeyAgreementKey(DeviceKeyAccessFlags access) {
    if (!isValidAccessControl(access)) throw DeviceKeyError(DeviceKeyError::Code::invalidAccessControl);
    const SecretBytes deviceKey = openDeviceKey(WhenMissing::create);
    auto key =
        Format::keyAgreementKey(Format::wrapNew(Format::Kind::keyAgreement, access, deviceKey), lockState_, nullptr);
    // Before the caller can store the key: a stored key is always behind the mark.
    markWrappedKeys();
    return key;
}

std::unique_ptr<DeviceSigningKey> SoftwareDeviceKeyBackend::createSigningKey(DeviceKeyAccessFlags access) {
    if (!isValidAccessControl(access)) throw DeviceKeyError(DeviceKeyError::Code::invalidAccessControl);
    const SecretBytes deviceKey = openDeviceKey(WhenMissing::create);
    auto key = Format::signingKey(Format::wrapNew(Format::Kind::signing, access, deviceKey), lockState_, nullptr);
    markWrappedKeys();
    return key;
}

std::unique_ptr<DeviceKeyAgreementKey> SoftwareDeviceKeyBackend::restoreKeyAgreementKey(
    std::span<const unsigned char> dataRepresentation, const AuthenticationContext* context) {
    const SecretBytes deviceKey = openDeviceKey(WhenMissing::refuse);
    auto key = Format::keyAgreementKey(Format::unwrap(Format::Kind::keyAgreement, dataRepresentation, deviceKey),
                                       lockState_, context);
    markAfterRestore();
    return key;
}

std::unique_ptr<DeviceSigningKey> SoftwareDeviceKeyBackend::restoreSigningKey(
    std::span<const unsigned char> dataRepresentation, const AuthenticationContext* context) {
    const SecretBytes deviceKey = openDeviceKey(WhenMissing::refuse);
    auto key = Format::signingKey(Format::unwrap(Format::Kind::signing, dataRepresentation, deviceKey), lockState_,
                                  context);
    markAfterRestore();
    return key;
}

}  // namespace hushwarden
