#pragma once

#include "platform/base/FixedMessageError.h"

namespace hushwarden {

// Why a device key could not be created, restored or used. Callers such as the secret
// store pass it on unchanged; no case carries a byte of a key or its representation.
// Failures of the cryptography itself (an invalid peer key, a refused agreement) stay
// CryptoError.
class DeviceKeyError final : public FixedMessageError {
public:
    enum class Code {
        unavailable,             // the backend cannot be opened: unsafe or damaged device key
        deviceKeyMissing,        // the device key is gone while keys wrapped under it remain
        deviceKeyDamaged,        // the device key file holds neither a whole key nor a whole sealed key
        invalidAccessControl,    // creation without private-key usage, or with flags the backend does not know
        invalidRepresentation,   // a representation that is foreign, truncated, altered or of the other kind
        authenticationRequired,  // a user-presence key used without a valid authentication context
        sessionLocked,           // a while-unlocked key used while the session is locked
    };

    explicit DeviceKeyError(Code code);

    [[nodiscard]] Code code() const noexcept { return code_; }

private:
    Code code_;
};

const char* sentence(DeviceKeyError::Code code) noexcept;

}  // namespace hushwarden
