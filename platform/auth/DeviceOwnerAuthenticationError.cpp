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
    return "Unexpected error.";
}

DeviceOwnerAuthenticationError::DeviceOwnerAuthenticationError(Code code)
    : FixedMessageError(sentence(code)), code_(code) {}

}  // namespace hushwarden
