#pragma once

#include <chrono>

#include "platform/auth/AuthenticationConversation.h"
#include "platform/auth/DeviceOwnerAuthenticator.h"

namespace hushwarden {

// Device-owner authentication through PAM, as the user of getuid(), with the application's
// dialog as the PAM conversation. Service "hushwarden" (packaging/pam/hushwarden); without
// that file PAM uses the system's "other" stack.
//
// The dialog asks for the password first, and only a submitted password starts
// pam_authenticate, whose first question it answers: Deny, Escape, a closed dialog, a request
// withdrawn and a prompt left unanswered never reach PAM, so a failure-counting module
// (pam_faillock) counts none of them, as it counts no login screen left alone. A question
// after the first (a one-time code, a security key's PIN) is shown in the same dialog as the
// module asks it; declining that one ends an attempt PAM has begun, which such a module may
// count, as it would at a login.
//
// A refused password lets the owner try again in the same dialog, as sudo and polkit do: up
// to kAttempts attempts, each a transaction of its own (pam_start .. pam_end), so that PAM's
// answer to each typed secret decides and nothing of a refused attempt (PAM_AUTHTOK, a
// module's state) is carried into the next; a failure-counting module counts each, as for any
// login. Only a password refused as wrong is retried (PAM_AUTH_ERR, PAM_CRED_INSUFFICIENT, an
// answer PAM cannot take, which is never handed to it); PAM_MAXTRIES, an account refusal or
// anything else ends at once. A refusal before any module asked for the password is the
// account locked for now (pam_faillock's preauth): it ends at once with its own sentence,
// with the minutes left where pam_faillock said them. The deadline covers all attempts
// together.
//
// Outcomes:
//   success of pam_authenticate and pam_acct_mgmt, after a module took the password or
//   spoke to the owner                                                    -> context
//   the owner cancelled (at the password, or at a further question)      -> userCancel
//   the request was cancelled by the application                          -> appCancel
//   no answer within the time-out                                         -> systemCancel
//   the last of kAttempts answers refused, or at once
//   PAM_AUTH_ERR, PAM_CRED_INSUFFICIENT, PAM_USER_UNKNOWN, PAM_MAXTRIES, PAM_PERM_DENIED,
//   PAM_ACCT_EXPIRED, PAM_NEW_AUTHTOK_REQD, PAM_AUTHTOK_EXPIRED, a changed PAM user, an
//   answer PAM cannot take (a NUL byte, longer than PAM_MAX_RESP_SIZE) -> authenticationFailed
//   refused before the password was asked for                 -> authenticationFailed, locked
//   pam_start failing (no service and no "other"), PAM_AUTHINFO_UNAVAIL, PAM_SYSTEM_ERR,
//   PAM_BUF_ERR, PAM_SERVICE_ERR, PAM_MODULE_UNKNOWN, a conversation that broke, a stack
//   that succeeded without asking for the password or saying anything, an unknown uid
//                                                                         -> notAvailable
//
// Modules that wait inside PAM (a security key waiting for a touch) cannot be interrupted from outside;
// their own time-out applies, and an answer that arrives after ours is refused.
class PamDeviceOwnerAuthenticator final : public DeviceOwnerAuthenticator {
public:
    static constexpr const char* kServiceName = "hushwarden";
    static constexpr int kAttempts = 3;
    // Asked before PAM runs, in the words pam_unix asks with; the stack's first question takes
    // the answer.
    static constexpr const char* kPasswordQuestion = "Password: ";

    // The conversation must outlive the authenticator.
    explicit PamDeviceOwnerAuthenticator(AuthenticationConversation& conversation,
                                         std::chrono::milliseconds timeout = kPromptTimeout);

protected:
    void evaluate(const AuthenticationPrompt& prompt) override;

private:
    AuthenticationConversation& conversation_;
    std::chrono::milliseconds timeout_;
};

}  // namespace hushwarden
