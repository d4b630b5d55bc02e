/*
 * Reaches the application over its socket by repeating one attempt, a connect followed by a peer
 * check, until it succeeds or the schedule runs out. connectToApplication drives the loop and
 * remembers the latest error, connectToApplicationOnce makes each attempt, and
 * waitAfterFailedAttempt supplies the pauses. Socket errors and refused peers are retried alike,
 * so the application may still come up in the meantime.
 */
#include "tools/client/ApplicationConnection.h"

#include <cerrno>
#include <ctime>

namespace hushwarden {

void SystemClientClock::sleep(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) return;
    timespec remaining{static_cast<time_t>(duration.count() / 1000), static_cast<long>(duration.count() % 1000) * 1'000'000};
    // nanosleep writes the unslept rest back into remaining, so a signal splits the wait without
    // shortening it.
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

std::chrono::milliseconds ConnectionSchedule::waitAfterFailedAttempt(int failedAttempt) noexcept {
    using std::chrono::milliseconds;
    if (failedAttempt < 1 || failedAttempt >= maximumAttempts) return milliseconds(0);
    switch (failedAttempt) {
    case 1: return milliseconds(100);
    case 2: return milliseconds(200);
    case 3: return milliseconds(400);
    default: return milliseconds(500);
    }
}

HushwardenError notTheSignedApplication() {
    return HushwardenError::unauthorized("the local agent is not the signed Hushwarden app");
}

UniqueFd connectToApplicationOnce(std::string_view socketPath, SocketTimeouts timeouts,
                                  ApplicationPeerChecking& peerCheck) {
    UniqueFd socket = UnixSocket::connect(socketPath, ConnectionSchedule::connectTimeout, timeouts);
    if (!peerCheck.isSignedApplication(socket)) throw notTheSignedApplication();
    return socket;
}

UniqueFd connectToApplication(std::string_view socketPath, SocketTimeouts timeouts, ClientServices services,
                              const std::function<void()>& beforeStart) {
    std::optional<HushwardenError> last;
    for (int attempt = 1; attempt <= ConnectionSchedule::maximumAttempts; ++attempt) {
        try {
            return connectToApplicationOnce(socketPath, timeouts, services.peerCheck);
        } catch (const HushwardenError& error) {
            // Another type of exception is not caught here and leaves the loop at once.
            last = error;
        }
        if (attempt == ConnectionSchedule::maximumAttempts) break;
        if (attempt == 1) {
            if (beforeStart) beforeStart();
            services.launcher.launchApplication();
        }
        services.clock.sleep(ConnectionSchedule::waitAfterFailedAttempt(attempt));
    }
    // last is set here: this line is reached only through the break that follows a caught error on
    // attempt 18.
    throw *last;
}

}  // namespace hushwarden
