#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/ipc/UnixSocket.h"
#include "core/model/HushwardenError.h"
#include "platform/base/UniqueFd.h"

namespace hushwarden {

// Time as the connection loops see it; tests replace it to run the schedule without
// waiting.
class ClientClock {
public:
    virtual ~ClientClock() = default;
    [[nodiscard]] virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep(std::chrono::milliseconds duration) = 0;
};

class SystemClientClock final : public ClientClock {
public:
    [[nodiscard]] std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep(std::chrono::milliseconds duration) override;
};

// Starts the application when its socket does not answer. Never fails: the caller goes
// on with its attempts either way.
class ApplicationLaunching {
public:
    virtual ~ApplicationLaunching() = default;
    virtual void launchApplication() noexcept = 0;
};

// Decides whether the process at the other end of a connected socket is the signed
// application of this user.
class ApplicationPeerChecking {
public:
    virtual ~ApplicationPeerChecking() = default;
    [[nodiscard]] virtual bool isSignedApplication(const UniqueFd& socket) = 0;
};

// What one program's connections need besides the socket path.
struct ClientServices {
    ClientClock& clock;
    ApplicationLaunching& launcher;
    ApplicationPeerChecking& peerCheck;
};

// The attempts both programs make to reach the application: a 0.5 s connect, then the
// peer check. After the first failed attempt the application is started once; between
// attempts the waits are 100, 200 and 400 ms, then 500 ms: 18 attempts, 17 waits,
// 7.7 s of waiting in all.
namespace ConnectionSchedule {
inline constexpr int maximumAttempts = 18;
inline constexpr std::chrono::milliseconds connectTimeout{500};
// The wait after the given failed attempt (1 = the first); none after the last.
[[nodiscard]] std::chrono::milliseconds waitAfterFailedAttempt(int failedAttempt) noexcept;
}  // namespace ConnectionSchedule

// The refusal of a peer that is not the signed application.
[[nodiscard]] HushwardenError notTheSignedApplication();

// One attempt: connects with the schedule's connect time limit and the given time-outs,
// and accepts the socket only when its peer passes the check. Throws the socket error or
// the refusal; the socket is closed on every failure.
[[nodiscard]] UniqueFd connectToApplicationOnce(std::string_view socketPath, SocketTimeouts timeouts,
                                                ApplicationPeerChecking& peerCheck);

// The management tool's connection: only connecting and the peer check are retried, and
// the error thrown at the end is the last attempt's. `beforeStart` runs once, after the first
// failed attempt and before the application is started; what it throws ends the attempts.
[[nodiscard]] UniqueFd connectToApplication(std::string_view socketPath, SocketTimeouts timeouts,
                                            ClientServices services, const std::function<void()>& beforeStart = {});

}  // namespace hushwarden
