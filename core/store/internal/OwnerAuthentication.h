#pragma once

#include <string>
#include <string_view>

#include "core/model/HushwardenError.h"
#include "platform/auth/DeviceOwnerAuthenticator.h"

namespace hushwarden {

// Asks the device owner; every call prompts. The context belongs to the calling
// operation and ends with it. Errors of the authenticator pass on unchanged; a context
// that is not valid is authenticationFailed.
inline AuthenticationContext authenticateOwner(DeviceOwnerAuthenticator& authenticator,
                                               const AuthenticationRequest& request) {
    AuthenticationContext context = authenticator.authenticate(request);
    if (!context.isValid()) throw HushwardenError(HushwardenError::Code::authenticationFailed);
    return context;
}

inline AuthenticationContext authenticateOwner(DeviceOwnerAuthenticator& authenticator, std::string_view reason) {
    AuthenticationRequest request;
    request.reason = std::string(reason);
    return authenticateOwner(authenticator, request);
}

}  // namespace hushwarden
