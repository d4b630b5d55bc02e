#pragma once

#include <atomic>
#include <chrono>
#include <vector>

#include "tools/client/ApplicationConnection.h"

namespace hushwarden::testing {

// A clock that only moves when slept on (and, when asked, by a fixed step per sleep, as
// if every attempt took that long), recording every wait.
class FakeClientClock final : public ClientClock {
public:
    explicit FakeClientClock(std::chrono::milliseconds extraPerSleep = std::chrono::milliseconds(0))
        : extraPerSleep_(extraPerSleep) {}
    std::chrono::steady_clock::time_point now() override { return now_; }
    void sleep(std::chrono::milliseconds duration) override {
        waits.push_back(duration);
        now_ += duration + extraPerSleep_;
    }
    [[nodiscard]] std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - std::chrono::steady_clock::time_point{});
    }
    std::vector<std::chrono::milliseconds> waits;

private:
    std::chrono::milliseconds extraPerSleep_;
    std::chrono::steady_clock::time_point now_{};
};

class CountingLauncher final : public ApplicationLaunching {
public:
    void launchApplication() noexcept override { ++launches; }
    std::atomic<int> launches{0};
};

// Accepts or refuses every peer, counting the checks (one per connected attempt).
class ScriptedPeerCheck final : public ApplicationPeerChecking {
public:
    explicit ScriptedPeerCheck(bool accept) : accept_(accept) {}
    bool isSignedApplication(const UniqueFd&) override {
        ++checks;
        return accept_;
    }
    std::atomic<int> checks{0};

private:
    bool accept_;
};

}  // namespace hushwarden::testing
