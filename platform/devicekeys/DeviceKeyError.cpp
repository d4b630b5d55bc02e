/*
 * Turns each error code into one fixed sentence, which the constructor hands to the base class as
 * the message while keeping the code for callers that branch on it.
 */
#include "platform/devicekeys/DeviceKeyError.h"

#include <string>

namespace hushwarden {

const char* sentence(DeviceKeyError::Code code) noexcept {
    using C = DeviceKeyError::Code;
    // Without a default label, a compiler that warns about unhandled enumerators can point out a
    // code that has no sentence.
    switch (code) {
    case C::unavailable: return "Secure key storage is not available on this computer.";
    case C::deviceKeyMissing:
        return "This computer's device key is missing, so the keys stored under it cannot be used. Nothing was changed; restore the device key from a backup.";
    case C::deviceKeyDamaged:
        return "This computer's device key is damaged, so the keys stored under it cannot be used. Nothing was changed; restore the device key from a backup.";
    case C::invalidAccessControl: return "The access control requested for a device key is not valid.";
    case C::invalidRepresentation: return "The stored key reference is damaged or belongs to another computer.";
    case C::authenticationRequired: return "This key can be used only after device-owner authentication.";
    case C::sessionLocked: return "This key cannot be used while the computer is locked.";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "Unexpected error.";
}

DeviceKeyError::DeviceKeyError(Code code) : FixedMessageError(std::string(sentence(code))), code_(code) {}

}  // namespace hushwarden
