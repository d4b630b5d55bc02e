/*
 * Pairs each failure code with the sentence its error carries. The public constructor looks the
 * sentence up by code, while the two factories use the private one to put a more exact text on an
 * existing code, so code() alone can't tell a time-out from another systemCancel.
 */
#include "platform/auth/DeviceOwnerAuthenticationError.h"

namespace hushwarden {

const char* sentence(DeviceOwnerAuthenticationError::Code code) noexcept {
    using C = DeviceOwnerAuthenticationError::Code;
    switch (code) {
    case C::userCancel: return "Authentication was canceled by the user.";
    case C::systemCancel: return "Authentication was canceled by the system.";
    case C::appCancel: return "Authentication was canceled by the application.";
    case C::authenticationFailed: return "Authentication failed because your password was not accepted.";
    case C::notAvailable: return "Device-owner authentication is not available on this computer.";
    }
    // Reached only by a value outside the enum; without a default label, compilers can warn about
    // a code that has no case.
    return "Unexpected error.";
}

DeviceOwnerAuthenticationError::DeviceOwnerAuthenticationError(Code code)
    : FixedMessageError(sentence(code)), code_(code) {}

DeviceOwnerAuthenticationError::DeviceOwnerAuthenticationError(Code code, std::string message)
    : FixedMessageError(std::move(message)), code_(code) {}

DeviceOwnerAuthenticationError DeviceOwnerAuthenticationError::promptTimedOut() {
    return DeviceOwnerAuthenticationError(
        Code::systemCancel, "Authentication timed out because the password prompt was not answered in time.");
}

DeviceOwnerAuthenticationError DeviceOwnerAuthenticationError::accountLocked(std::optional<int> minutesLeft) {
    std::string message = "Authentication failed because your account is locked for now after too many failed logins.";
    // With 1 the text ends "in 1 minute.", with 5 "in 5 minutes."; an absent, zero or negative
    // count adds nothing.
    if (minutesLeft && *minutesLeft > 0) {
        message += *minutesLeft == 1 ? std::string(" It unlocks in 1 minute.")
                                     : " It unlocks in " + std::to_string(*minutesLeft) + " minutes.";
    }
    return DeviceOwnerAuthenticationError(Code::authenticationFailed, std::move(message));
}

}  // namespace hushwarden
