#pragma once

#include <cstdint>
#include <functional>

#include "app/model/ProtectedOperations.h"
#include "app/server/AgentServer.h"
#include "app/ports/ReleaseNotificationCoordinating.h"
#include "core/authorization/ShellAuthorizationPolicy.h"
#include "core/store/SecureSecretStore.h"

namespace hushwarden {

// The release of protected variables to an approved zsh, once the agent's checks have
// admitted the request and the gate is held. In this order:
//   1. the activity log's health decides whether anything may be released at all,
//   2. the store prepares the release (its prompt, and its re-check of the shell),
//   3. the release is recorded (names and folder, never a value),
//   4. the readiness refresh,
//   5. the store's last check before delivery,
//   6. the delivery, and the notice of a release that needed no prompt.
// Every way out gives the gate back before it answers. Main thread only.
class ShellRelease final {
public:
    struct Request {
        AgentRequest request;
        AuthorizedTerminalContext terminal;
        // Runs on the main thread while the store waits: establishes the shell's
        // authorization afresh and returns its folder now; throws to end the release.
        std::function<ScopedDirectory()> reauthorize;
    };

    // `activateApplication` brings the application forward before a prompt (may be empty);
    // `notifications` may be null.
    ShellRelease(ProtectedOperations& operations, SecureSecretStore& store, std::function<void()> activateApplication,
                 ReleaseNotificationCoordinating* notifications);

    void release(Request request, GateHold gate, AgentReply reply);

private:
    class Run;

    ProtectedOperations& operations_;
    SecureSecretStore& store_;
    std::function<void()> activateApplication_;
    ReleaseNotificationCoordinating* notifications_;
};

}  // namespace hushwarden
