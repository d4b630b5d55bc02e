#include "platform/devicekeys/SoftwareDeviceKeyBackend.h"

#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "platform/files/FileDescriptorSecurityPolicy.h"
#include "core/model/HushwardenPaths.h"
#include "platform/files/SafeFiles.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/devicekeys/WrappedDeviceKeyFormat.h"

namespace hushwarden {

namespace {

using Format = WrappedDeviceKeyFormat;

[[noreturn]] void unavailable() { throw DeviceKeyError(DeviceKeyError::Code::unavailable); }

template <class Identity>
Identity identityOf(const struct stat& st) noexcept {
    Identity identity;
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    identity.mode = st.st_mode;
    identity.linkCount = st.st_nlink;
    identity.owner = st.st_uid;
    identity.size = st.st_size;
    identity.modifiedSeconds = st.st_mtim.tv_sec;
    identity.modifiedNanoseconds = st.st_mtim.tv_nsec;
    identity.changedSeconds = st.st_ctim.tv_sec;
    identity.changedNanoseconds = st.st_ctim.tv_nsec;
    return identity;
}

// The device key file as it stands, judged private, with the identity of the file it was
// read from; nothing when it does not exist yet. A file of any other size is damage or a
// plant: refused, never replaced, since a new key would silently orphan every key wrapped
// under the old one.
template <class Held>
std::optional<Held> readDeviceKey(const UniqueFd& folder) {
    std::optional<UniqueFd> file = SafeFiles::openRegularFileIfExists(folder, SoftwareDeviceKeyBackend::deviceKeyFileName);
    if (!file) return std::nullopt;
    struct stat st {};
    if (::fstat(file->get(), &st) != 0) unavailable();
    SecretBytes key = SafeFiles::readCapped(*file, Format::kDeviceKeySize);
    if (key.size() != Format::kDeviceKeySize) unavailable();
    return Held{identityOf<decltype(Held::identity)>(st), std::move(key)};
}

// Whether path still names the folder held open: the same device and inode reached
// without following a last link, and the folder still one nobody else can change. A
// renamed support root, a link or another folder put in its place all fail here.
bool stillNames(const std::string& path, const UniqueFd& held) noexcept {
    struct stat named {};
    struct stat opened {};
    if (::fstatat(AT_FDCWD, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (::fstat(held.get(), &opened) != 0) return false;
    if (!S_ISDIR(named.st_mode) || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) return false;
    return FileDescriptorSecurityPolicy::isTrustedAncestorDirectory(held.get(), ::getuid());
}

}  // namespace

SoftwareDeviceKeyBackend::SoftwareDeviceKeyBackend(std::string supportRootDirectory, const SessionLockState& lockState)
    : supportRoot_(std::move(supportRootDirectory)), lockState_(lockState) {}

const UniqueFd& SoftwareDeviceKeyBackend::supportRootFolder() const {
    if (!heldRoot_.valid() || !stillNames(supportRoot_, heldRoot_)) {
        heldKey_.reset();
        heldRoot_.reset();
        heldRoot_ = SafeFiles::openAbsoluteDirectory(supportRoot_, SafeFiles::MissingFolders::create);
    }
    return heldRoot_;
}

SecretBytes SoftwareDeviceKeyBackend::openDeviceKey() const {
    const std::lock_guard lock(mutex_);
    try {
        const UniqueFd& root = supportRootFolder();
        if (heldKey_) {
            // The folder is judged at every use, as on the first; only the key file's
            // read is saved, and only while its name still leads to the file we read.
            // A missing folder is left to the full path below, which treats it as it
            // always has; an unsafe one throws here.
            std::optional<UniqueFd> folder;
            try {
                folder = SafeFiles::openDirectoryAt(root, HushwardenPaths::deviceKeysDirectoryName);
            } catch (const SafeFilesError& error) {
                if (error.code() != SafeFilesError::Code::notFound) throw;
            }
            struct stat st {};
            const std::string name(deviceKeyFileName);
            if (folder && ::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                identityOf<FileIdentity>(st) == heldKey_->identity) {
                return heldKey_->key.clone();
            }
            heldKey_.reset();
            // Changed or gone: read and judged again from the start, below.
        }
        const UniqueFd folder = SafeFiles::ensureDirectoryAt(root, HushwardenPaths::deviceKeysDirectoryName, 0700);
        if (std::optional<HeldDeviceKey> existing = readDeviceKey<HeldDeviceKey>(folder)) {
            heldKey_ = std::move(existing);
            return heldKey_->key.clone();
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

bool SoftwareDeviceKeyBackend::isAvailable() noexcept {
    try {
        (void)openDeviceKey();
        return true;
    } catch (...) {
        return false;
    }
}

std::unique_ptr<DeviceKeyAgreementKey> SoftwareDeviceKeyBackend::createKeyAgreementKey(DeviceKeyAccessFlags access) {
    if (!isValidAccessControl(access)) throw DeviceKeyError(DeviceKeyError::Code::invalidAccessControl);
    const SecretBytes deviceKey = openDeviceKey();
    return Format::keyAgreementKey(Format::wrapNew(Format::Kind::keyAgreement, access, deviceKey), lockState_, nullptr);
}

std::unique_ptr<DeviceSigningKey> SoftwareDeviceKeyBackend::createSigningKey(DeviceKeyAccessFlags access) {
    if (!isValidAccessControl(access)) throw DeviceKeyError(DeviceKeyError::Code::invalidAccessControl);
    const SecretBytes deviceKey = openDeviceKey();
    return Format::signingKey(Format::wrapNew(Format::Kind::signing, access, deviceKey), lockState_, nullptr);
}

std::unique_ptr<DeviceKeyAgreementKey> SoftwareDeviceKeyBackend::restoreKeyAgreementKey(
    std::span<const unsigned char> dataRepresentation, const AuthenticationContext* context) {
    const SecretBytes deviceKey = openDeviceKey();
    return Format::keyAgreementKey(Format::unwrap(Format::Kind::keyAgreement, dataRepresentation, deviceKey),
                                   lockState_, context);
}

std::unique_ptr<DeviceSigningKey> SoftwareDeviceKeyBackend::restoreSigningKey(
    std::span<const unsigned char> dataRepresentation, const AuthenticationContext* context) {
    const SecretBytes deviceKey = openDeviceKey();
    return Format::signingKey(Format::unwrap(Format::Kind::signing, dataRepresentation, deviceKey), lockState_,
                              context);
}

}  // namespace hushwarden
