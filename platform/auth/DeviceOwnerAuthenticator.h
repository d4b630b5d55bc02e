#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/auth/AuthenticationCancellation.h"
#include "platform/auth/AuthenticationContext.h"
#include "platform/auth/AuthenticationConversation.h"
#include "platform/auth/DeviceOwnerAuthenticationError.h"

namespace hushwarden {

struct AuthenticationRequest {
    std::string reason;                 // sentence fragment without final punctuation
    std::string cancelTitle = "Deny";
    // Optional: lets another thread withdraw the request and later invalidate its context.
    std::shared_ptr<AuthenticationCancellation> cancellation;
};

// Asks the device owner to authenticate for one operation. Every call prompts: no earlier
// success is reused, whoever the user is (root included).
class DeviceOwnerAuthenticator {
public:
    // A prompt that gets no answer within this time is cancelled by the system.
    static constexpr std::chrono::seconds kPromptTimeout{120};

    virtual ~DeviceOwnerAuthenticator() = default;

    // Returns an evaluated context or throws DeviceOwnerAuthenticationError. A request that
    // is cancelled before or while it is evaluated fails with appCancel or systemCancel, even
    // when the owner's answer arrived at the same moment: a cancel always wins.
    [[nodiscard]] AuthenticationContext authenticate(const AuthenticationRequest& request);
    [[nodiscard]] AuthenticationContext authenticate(std::string_view reason);

protected:
    // Shows the prompt and returns when the owner authenticated; throws
    // DeviceOwnerAuthenticationError otherwise. Never called for a request that is already
    // cancelled.
    virtual void evaluate(const AuthenticationPrompt& prompt) = 0;
};

}  // namespace hushwarden
