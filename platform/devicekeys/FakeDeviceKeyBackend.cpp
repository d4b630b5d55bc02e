#include "platform/devicekeys/FakeDeviceKeyBackend.h"

#include "platform/crypto/SecureRandom.h"
#include "platform/devicekeys/WrappedDeviceKeyFormat.h"

namespace hushwarden::testing {

using Format = WrappedDeviceKeyFormat;

FakeDeviceKeyBackend::FakeDeviceKeyBackend(const SessionLockState& lockState)
    : lockState_(lockState), deviceKey_(secureRandomSecret(Format::kDeviceKeySize)) {}

void FakeDeviceKeyBackend::requireAvailable() const {
    if (!available_.load(std::memory_order_acquire)) throw DeviceKeyError(DeviceKeyError::Code::unavailable);
}

std::unique_ptr<DeviceKeyAgreementKey> FakeDeviceKeyBackend::createKeyAgreementKey(DeviceKeyAccessFlags access) {
    if (!isValidAccessControl(access)) throw DeviceKeyError(DeviceKeyError::Code::invalidAccessControl);
    requireAvailable();
    return Format::keyAgreementKey(Format::wrapNew(Format::Kind::keyAgreement, access, deviceKey_), lockState_,
                                   nullptr);
}

std::unique_ptr<DeviceSigningKey> FakeDeviceKeyBackend::createSigningKey(DeviceKeyAccessFlags access) {
    if (!isValidAccessControl(access)) throw DeviceKeyError(DeviceKeyError::Code::invalidAccessControl);
    requireAvailable();
    return Format::signingKey(Format::wrapNew(Format::Kind::signing, access, deviceKey_), lockState_, nullptr);
}

std::unique_ptr<DeviceKeyAgreementKey> FakeDeviceKeyBackend::restoreKeyAgreementKey(
    std::span<const unsigned char> dataRepresentation, const AuthenticationContext* context) {
    requireAvailable();
    return Format::keyAgreementKey(Format::unwrap(Format::Kind::keyAgreement, dataRepresentation, deviceKey_),
                                   lockState_, context);
}

std::unique_ptr<DeviceSigningKey> FakeDeviceKeyBackend::restoreSigningKey(
    std::span<const unsigned char> dataRepresentation, const AuthenticationContext* context) {
    requireAvailable();
    return Format::signingKey(Format::unwrap(Format::Kind::signing, dataRepresentation, deviceKey_), lockState_,
                              context);
}

}  // namespace hushwarden::testing
