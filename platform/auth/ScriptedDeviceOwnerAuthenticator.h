#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/auth/DeviceOwnerAuthenticator.h"

namespace hushwarden::testing {

// Test-only authenticator (library hw_auth_testing, never linked into a program): answers
// each authentication with the next scripted outcome and records what was asked. An
// empty script is a test bug and throws std::logic_error, which no caller mistakes for an
// authentication outcome. Thread-safe: stores authenticate off the test's thread.
class ScriptedDeviceOwnerAuthenticator final : public DeviceOwnerAuthenticator {
public:
    // nullopt: evaluated successfully; otherwise the error the evaluation throws.
    using Outcome = std::optional<DeviceOwnerAuthenticationError::Code>;

    ScriptedDeviceOwnerAuthenticator() = default;
    explicit ScriptedDeviceOwnerAuthenticator(std::vector<Outcome> script);

    void willSucceed(std::size_t times = 1);
    void willFail(DeviceOwnerAuthenticationError::Code code);

    // Runs while the prompt is "on screen", before the outcome is given: lets a test change
    // the world behind an operation's back, or cancel the request as the application would.
    void whilePrompting(std::function<void(const AuthenticationPrompt&)> action);

    // The reasons and cancel titles of every prompt shown, in order. A request cancelled
    // before it started shows no prompt and is not recorded.
    [[nodiscard]] std::vector<std::string> reasons() const;
    [[nodiscard]] std::vector<std::string> cancelTitles() const;
    // For whom each was asked, in the same order.
    [[nodiscard]] std::vector<PromptRequester> requesters() const;
    [[nodiscard]] std::size_t remainingOutcomes() const;

protected:
    void evaluate(const AuthenticationPrompt& prompt) override;

private:
    mutable std::mutex mutex_;
    std::deque<Outcome> script_;
    std::vector<std::string> reasons_;
    std::vector<std::string> cancelTitles_;
    std::vector<PromptRequester> requesters_;
    std::function<void(const AuthenticationPrompt&)> whilePrompting_;
};

}  // namespace hushwarden::testing
