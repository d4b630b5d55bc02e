#include "platform/devicekeys/SoftwareDeviceKeyBackend.h"

#include <optional>
#include <system_error>
#include <utility>

#include "core/model/HushwardenPaths.h"
#include "core/model/SafeFiles.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/devicekeys/WrappedDeviceKeyFormat.h"

namespace hushwarden {

namespace {

using Format = WrappedDeviceKeyFormat;

[[noreturn]] void unavailable() { throw DeviceKeyError(DeviceKeyError::Code::unavailable); }

// The device key file as it stands, judged private; nothing when it does not exist yet.
// A file of any other size is damage or a plant: refused, never replaced, since a new key
// would silently orphan every key wrapped under the old one.
std::optional<SecretBytes> readDeviceKey(const UniqueFd& folder) {
    std::optional<UniqueFd> file = SafeFiles::openRegularFileIfExists(folder, SoftwareDeviceKeyBackend::deviceKeyFileName);
    if (!file) return std::nullopt;
    SecretBytes key = SafeFiles::readCapped(*file, Format::kDeviceKeySize);
    if (key.size() != Format::kDeviceKeySize) unavailable();
    return key;
}

}  // namespace

SoftwareDeviceKeyBackend::SoftwareDeviceKeyBackend(std::string supportRootDirectory, const SessionLockState& lockState)
    : supportRoot_(std::move(supportRootDirectory)), lockState_(lockState) {}

SecretBytes SoftwareDeviceKeyBackend::openDeviceKey() const {
    try {
        const UniqueFd root = SafeFiles::openAbsoluteDirectory(supportRoot_, SafeFiles::MissingFolders::create);
        const UniqueFd folder = SafeFiles::ensureDirectoryAt(root, HushwardenPaths::deviceKeysDirectoryName, 0700);
        if (std::optional<SecretBytes> existing = readDeviceKey(folder)) return std::move(*existing);

        SecretBytes fresh = secureRandomSecret(Format::kDeviceKeySize);
        try {
            // Add-only: the name appears whole (written, synced, then renamed) or not at all.
            SafeFiles::writeFileAtomically(folder, deviceKeyFileName, fresh.expose(), 0600,
                                           SafeFiles::ReplaceMode::addOnly);
            return fresh;
        } catch (const SafeFilesError& error) {
            if (error.code() != SafeFilesError::Code::alreadyExists) throw;
        }
        // Another process created the key between our look and our add. Take the one that
        // won, so both processes wrap under the same key.
        if (std::optional<SecretBytes> winner = readDeviceKey(folder)) return std::move(*winner);
        unavailable();
    } catch (const SafeFilesError&) {
        unavailable();
    } catch (const std::system_error&) {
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
