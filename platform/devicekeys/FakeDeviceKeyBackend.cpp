/*
 * Serves device keys in one of two ways, settled in the constructor: under a random key held in
 * memory, or through a real backend over a temporary folder. Whether sealed_ is set picks the path
 * for each later call. A create checks the flags, then availability, and then wraps a new key or
 * passes the request on. A restore checks availability and leaves judging the representation to
 * the unwrapping or to the real backend.
 */
#include "platform/devicekeys/FakeDeviceKeyBackend.h"

#include <filesystem>
#include <stdexcept>

#include <stdlib.h>

#include "platform/crypto/SecureRandom.h"
#include "platform/devicekeys/WrappedDeviceKeyBackend.h"
#include "platform/devicekeys/WrappedDeviceKeyFormat.h"
#include "platform/devicekeys/testing/SoftwareTpm.h"
#include "platform/files/SafeFiles.h"

namespace hushwarden::testing {

using Format = WrappedDeviceKeyFormat;

FakeDeviceKeyBackend::FakeDeviceKeyBackend(const SessionLockState& lockState)
    : lockState_(lockState), deviceKey_(secureRandomSecret(Format::kDeviceKeySize)) {
    if (!testsSealDeviceKeysWithTpm()) return;
    // mkdtemp replaces the X characters in place, so it needs a writable string, and pattern
    // afterwards holds the path of the folder it made.
    std::string pattern = (std::filesystem::temp_directory_path() / "hushwarden-sealed-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no folder for the sealed device key");
    sealedFolder_ = pattern;
    // The folder is this object's alone, so no stored key can exist but those it made.
    sealed_ = std::make_unique<WrappedDeviceKeyBackend>(SafeFiles::openAbsoluteDirectory(sealedFolder_), lockState,
                                                        [] { return false; }, SoftwareTpm::shared().access());
}

FakeDeviceKeyBackend::~FakeDeviceKeyBackend() {
    // The real backend goes before its folder is deleted; left to member destruction, it would
    // outlive the files it works on.
    sealed_.reset();
    if (sealedFolder_.empty()) return;
    // Takes any filesystem error from remove_all, which would otherwise throw and end the program,
    // since a destructor is noexcept by default.
    std::error_code ignored;
    std::filesystem::remove_all(sealedFolder_, ignored);
}

void FakeDeviceKeyBackend::requireAvailable() const {
    if (!available_.load(std::memory_order_acquire)) throw DeviceKeyError(DeviceKeyError::Code::unavailable);
}

bool FakeDeviceKeyBackend::isAvailable() noexcept {
    return available_.load(std::memory_order_acquire) && (!sealed_ || sealed_->isAvailable());
}

std::optional<std::uint64_t> FakeDeviceKeyBackend::heldKeyGeneration() noexcept {
    return sealed_ ? sealed_->heldKeyGeneration() : std::nullopt;
}

DeviceKeyStorageStatus FakeDeviceKeyBackend::storageStatus() noexcept {
    return sealed_ ? sealed_->storageStatus() : DeviceKeyStorageStatus{};
}

std::unique_ptr<DeviceKeyAgreementKey> FakeDeviceKeyBackend::createKeyAgreementKey(DeviceKeyAccessFlags access) {
    if (!isValidAccessControl(access)) throw DeviceKeyError(DeviceKeyError::Code::invalidAccessControl);
    requireAvailable();
    if (sealed_) return sealed_->createKeyAgreementKey(access);
    // A new key gets no context, so one with user presence refuses private use until it is
    // restored with a valid one.
    return Format::keyAgreementKey(Format::wrapNew(Format::Kind::keyAgreement, access, deviceKey_), lockState_,
                                   nullptr);
}

std::unique_ptr<DeviceSigningKey> FakeDeviceKeyBackend::createSigningKey(DeviceKeyAccessFlags access) {
    if (!isValidAccessControl(access)) throw DeviceKeyError(DeviceKeyError::Code::invalidAccessControl);
    requireAvailable();
    if (sealed_) return sealed_->createSigningKey(access);
    return Format::signingKey(Format::wrapNew(Format::Kind::signing, access, deviceKey_), lockState_, nullptr);
}

std::unique_ptr<DeviceKeyAgreementKey> FakeDeviceKeyBackend::restoreKeyAgreementKey(
    std::span<const unsigned char> dataRepresentation, const AuthenticationContext* context) {
    requireAvailable();
    if (sealed_) return sealed_->restoreKeyAgreementKey(dataRepresentation, context);
    // The expected kind goes into the unwrapping, so a signing key's representation is refused
    // here even though it was wrapped under the same device key.
    return Format::keyAgreementKey(Format::unwrap(Format::Kind::keyAgreement, dataRepresentation, deviceKey_),
                                   lockState_, context);
}

std::unique_ptr<DeviceSigningKey> FakeDeviceKeyBackend::restoreSigningKey(
    std::span<const unsigned char> dataRepresentation, const AuthenticationContext* context) {
    requireAvailable();
    if (sealed_) return sealed_->restoreSigningKey(dataRepresentation, context);
    return Format::signingKey(Format::unwrap(Format::Kind::signing, dataRepresentation, deviceKey_), lockState_,
                              context);
}

}  // namespace hushwarden::testing
