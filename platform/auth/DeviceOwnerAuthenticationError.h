#pragma once

#include <optional>
#include <string>

#include "platform/base/FixedMessageError.h"

namespace hushwarden {

// Why device-owner authentication did not produce an evaluated context. Callers pass
// these on unchanged; only authenticationFailed means the owner was asked and refused.
class DeviceOwnerAuthenticationError final : public FixedMessageError {
public:
    enum class Code {
        userCancel,            // the owner chose the cancel button of the prompt
        systemCancel,          // the application is quitting, or the prompt timed out
        appCancel,             // the application withdrew the request (it was invalidated)
        authenticationFailed,  // the secret was wrong, or the account may not authenticate now
        notAvailable,          // the system cannot authenticate the owner at all
    };

    explicit DeviceOwnerAuthenticationError(Code code);

    // authenticationFailed with its own sentence: the system refused the account before it
    // looked at the password (pam_faillock after too many failed logins). The minutes left,
    // when the system said them, are the only thing of its own that the sentence carries.
    [[nodiscard]] static DeviceOwnerAuthenticationError accountLocked(std::optional<int> minutesLeft);
    // systemCancel with its own sentence: the prompt was left unanswered until its limit, the one
    // cancel the system makes; whoever waited for it is told so, not that someone cancelled.
    [[nodiscard]] static DeviceOwnerAuthenticationError promptTimedOut();

    [[nodiscard]] Code code() const noexcept { return code_; }

private:
    DeviceOwnerAuthenticationError(Code code, std::string message);

    Code code_;
};

const char* sentence(DeviceOwnerAuthenticationError::Code code) noexcept;

}  // namespace hushwarden
