#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/AppModel.h"
#include "app/model/testing/AppModelWorld.h"
#include "core/ipc/AgentProtocol.h"
#include "core/ipc/ManagementClient.h"
#include "core/ipc/UnixSocket.h"

// The two clients of the model's sockets, run on their own thread while the test's main
// thread keeps the model's event loop turning, as the helper and the tool would.
namespace hushwarden::testing {

// Runs `client` on another thread and the main thread's events until it returns.
template <class Result>
Result whileModelRuns(std::function<Result()> client, const std::function<void()>& onEachTurn = {}) {
    auto pending = std::async(std::launch::async, std::move(client));
    const bool finished = spinUntil([&] {
        if (onEachTurn) onEachTurn();
        return pending.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    });
    if (!finished) throw std::runtime_error("the client got no answer");
    return pending.get();
}

inline AgentResponse askAgent(const AppModelWorld& world, AgentRequest request,
                              const std::function<void()>& onEachTurn = {}) {
    const std::string path = world.layout().agentSocketPath();
    return whileModelRuns<AgentResponse>(
        [path, request]() {
            const auto socket = UnixSocket::connect(path, std::chrono::milliseconds(2000));
            AgentProtocol::sendRequest(socket, request);
            return AgentProtocol::receiveResponse(socket);
        },
        onEachTurn);
}

inline AgentRequest releaseRequest(ShellReleasePhase phase, std::vector<std::string> names = {}) {
    AgentRequest request;
    request.command = AgentCommand::exportEnvironment;
    request.claimedShellPID = 4242;
    request.phase = phase;
    request.selectedNames = std::move(names);
    return request;
}

// One management command; `onEachTurn` may answer the sheet once it is shown.
inline ManagementFinishedResponse askManagement(const AppModelWorld& world, ManagementOperation operation,
                                                const std::function<void()>& onEachTurn = {}) {
    const std::string path = world.layout().managementSocketPath();
    const auto preflight = ManagementPreflightRequest::make(Uuid::random(), std::move(operation));
    return whileModelRuns<ManagementFinishedResponse>(
        [path, preflight]() {
            const auto socket = UnixSocket::connect(path, std::chrono::milliseconds(2000));
            return ManagementClient::exchange(socket, preflight);
        },
        onEachTurn);
}

// Answers the sheet with `answer` as soon as one is shown, once.
inline std::function<void()> answerSheet(AppModel& model, std::function<ManagementMutationPromptResult()> answer) {
    auto answered = std::make_shared<bool>(false);
    return [&model, answer = std::move(answer), answered] {
        if (!*answered && model.managementMutationPrompt()) {
            *answered = true;
            model.resolveManagementMutationPrompt(answer());
        }
    };
}

// A model whose start finished and whose local services listen.
inline std::unique_ptr<AppModel> listeningModel(AppModelWorld& world) {
    auto model = world.startedModel();
    model->startLocalAgent();
    if (!model->isAgentReady()) throw std::runtime_error("the local services did not start: " + model->agentStatus());
    return model;
}

// The kinds of the entries the history holds, oldest first, read by unlocking it (which
// authenticates once).
inline std::vector<AuditEventKind> recordedKinds(AppModelWorld& world, AppModel& model) {
    world.authenticator().willSucceed();
    model.unlockActivity();
    EXPECT_TRUE(spinUntil([&] { return model.auditLogState().kind() != AuditLogViewState::Kind::unlocking; }));
    EXPECT_EQ(model.auditLogState().kind(), AuditLogViewState::Kind::unlocked) << model.auditLogState().message();
    std::vector<AuditEventKind> kinds;
    for (const auto& event : model.auditLogState().events()) kinds.push_back(event.kind());
    std::reverse(kinds.begin(), kinds.end());  // the log lists newest first
    return kinds;
}

// Adds one variable through the model, authenticating once.
inline void addVariable(AppModelWorld& world, AppModel& model, const std::string& name, const std::string& value,
                        SecretAccessPolicy policy = SecretAccessPolicy::global()) {
    world.authenticator().willSucceed();
    std::optional<bool> added;
    model.addSecret({name, SecretBytes::copyOf(std::string_view(value)), std::nullopt, std::move(policy), std::nullopt},
                    [&](bool result) { added = result; });
    if (!spinUntil([&] { return added.has_value(); }) || !*added) {
        throw std::runtime_error("adding " + name + " failed: " + model.errorMessage().value_or(""));
    }
}

}  // namespace hushwarden::testing
