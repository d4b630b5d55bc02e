/*
 * Answers prompts from a queue of prepared outcomes instead of asking anyone. Tests append at the
 * back; each evaluation records the prompt, takes the front outcome, runs the hook if one is set,
 * then returns or throws. One mutex guards queue, records and hook.
 */
#include "platform/auth/ScriptedDeviceOwnerAuthenticator.h"

#include <stdexcept>

namespace hushwarden::testing {

ScriptedDeviceOwnerAuthenticator::ScriptedDeviceOwnerAuthenticator(std::vector<Outcome> script)
    : script_(script.begin(), script.end()) {}

void ScriptedDeviceOwnerAuthenticator::willSucceed(std::size_t times) {
    std::lock_guard lock(mutex_);
    script_.insert(script_.end(), times, std::nullopt);
}

void ScriptedDeviceOwnerAuthenticator::willFail(DeviceOwnerAuthenticationError::Code code) {
    std::lock_guard lock(mutex_);
    script_.emplace_back(code);
}

void ScriptedDeviceOwnerAuthenticator::whilePrompting(std::function<void(const AuthenticationPrompt&)> action) {
    std::lock_guard lock(mutex_);
    // Replaces any earlier hook and stays set for later prompts; an empty function removes it.
    whilePrompting_ = std::move(action);
}

std::vector<std::string> ScriptedDeviceOwnerAuthenticator::reasons() const {
    std::lock_guard lock(mutex_);
    return reasons_;
}

std::vector<std::string> ScriptedDeviceOwnerAuthenticator::cancelTitles() const {
    std::lock_guard lock(mutex_);
    return cancelTitles_;
}

std::vector<PromptRequester> ScriptedDeviceOwnerAuthenticator::requesters() const {
    std::lock_guard lock(mutex_);
    return requesters_;
}

std::size_t ScriptedDeviceOwnerAuthenticator::remainingOutcomes() const {
    std::lock_guard lock(mutex_);
    return script_.size();
}

void ScriptedDeviceOwnerAuthenticator::evaluate(const AuthenticationPrompt& prompt) {
    std::function<void(const AuthenticationPrompt&)> action;
    Outcome outcome;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the script is checked, so a prompt that finds no outcome left still
        // shows in reasons().
        reasons_.emplace_back(prompt.reason);
        cancelTitles_.emplace_back(prompt.cancelTitle);
        requesters_.push_back(prompt.requester);
        if (script_.empty()) {
            throw std::logic_error("ScriptedDeviceOwnerAuthenticator: authentication asked with no scripted outcome left");
        }
        // Taken before the action runs, so an evaluation nested in it gets the next entry: with
        // success then userCancel queued, the outer one keeps success.
        outcome = script_.front();
        script_.pop_front();
        // Copied, so the action may itself call whilePrompting().
        action = whilePrompting_;
    }
    // Outside the lock: the action may read what was recorded or authenticate again.
    if (action) action(prompt);
    if (outcome) throw DeviceOwnerAuthenticationError(*outcome);
}

}  // namespace hushwarden::testing
