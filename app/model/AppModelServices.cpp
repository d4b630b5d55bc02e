// The local services: the agent and management servers, their start conditions and
// status lines, and the first answers to their peers.
#include <QPointer>
#include <unistd.h>

#include "app/model/AppModel.h"
#include "app/work/QtMainThreadExecutor.h"
#include "app/work/SerialThreadExecutor.h"
#include "core/ipc/AgentProtocol.h"

namespace hushwarden {
namespace {

// The servers reach the model through these: a request that arrives after the model is
// gone gets a fixed refusal and touches nothing.
class ModelAgentHandler final : public AgentRequestHandler {
public:
    explicit ModelAgentHandler(AppModel* model) : model_(model) {}

    void handleAgentRequest(AgentRequest request, const LocalPeer& peer, AgentReply reply) override {
        if (!model_) {
            reply.send(AgentResponse::refusal(AgentServer::shuttingDownMessage));
            return;
        }
        model_->handleAgentRequest(std::move(request), peer, std::move(reply));
    }

private:
    QPointer<AppModel> model_;
};

class ModelManagementHandler final : public ManagementRequestHandler {
public:
    explicit ModelManagementHandler(AppModel* model) : model_(model) {}

    std::optional<ManagementConnectionAuthorization> authorizeManagementPeer(const LocalPeer& peer) override {
        if (!model_) return std::nullopt;
        return model_->authorizeManagementPeer(peer);
    }

    void handleManagementRequest(ManagementPreflightRequest preflight, ManagementConnectionAuthorization authorization,
                                 ManagementConnectionLiveness liveness, ManagementReply reply) override {
        if (!model_) {
            reply.send(ManagementFinishedResponse::make(preflight.requestID, ManagementResponseCode::notReady,
                                                        ManagementFinishedPayload::none()));
            return;
        }
        model_->handleManagementRequest(std::move(preflight), std::move(authorization), std::move(liveness),
                                        std::move(reply));
    }

private:
    QPointer<AppModel> model_;
};

}  // namespace

AgentServer& AppModel::server() {
    if (!server_) {
        server_ = std::make_unique<AgentServer>(std::make_shared<ModelAgentHandler>(this), background_.mainThread(),
                                                AgentServerOptions::forLayout(environment_.layout));
    }
    return *server_;
}

ManagementServer& AppModel::managementServer() {
    if (!managementServer_) {
        managementServer_ = std::make_unique<ManagementServer>(std::make_shared<ModelManagementHandler>(this),
                                                               background_.mainThread(),
                                                               ManagementServerOptions::forLayout(environment_.layout));
    }
    return *managementServer_;
}

ProtectedServiceReadinessPolicy::State AppModel::serviceReadiness() const {
    ProtectedServiceReadinessPolicy::State state;
    state.protectedStorageAvailable = isSecureKeyStorageAvailable() && isTeamSigned();
    // The helper and tool carry the application's team, and the installed integration is
    // the one this copy put there.
    state.helperIdentityMatches = canInstallShellIntegration() && shellIntegrationInstallationIsSafe();
    state.approvedTerminalSnapshotAvailable = approvedTerminalSnapshot().has_value();
    state.approvedTerminalSettingsHealthy = !approvedTerminalsLoadError();
    state.secretsLoaded = secretListState().isLoaded();
    state.agentRunning = isAgentReady_;
    return state;
}

bool AppModel::isReadyForRelease() const { return ProtectedServiceReadinessPolicy::canServeRequests(serviceReadiness()); }

void AppModel::startLocalAgent() {
    agentStartAsked_ = true;
    if (!allowsProtectedInitialization_ || isAgentReady_) return;
    clearAgentStartFailure();

    // The rule decides; the first condition that keeps the services off names itself, and
    // the servers stay untouched.
    const ProtectedServiceReadinessPolicy::State readiness = serviceReadiness();
    const char* refusal = nullptr;
    if (!ProtectedServiceReadinessPolicy::canStartAgent(readiness)) {
        // A data folder others may change is the cause of whatever could not be read through
        // it (the installed integration's receipt too): the status says that cause, as the
        // window's line does, not the install it seems to ask for.
        // A device key read as missing from such a folder is no preview either.
        lookForOpenDataFolder();
        if (!openDataFolders_.empty()) {
            refusal = AppModelTexts::dataFolderPermissionsUnsafe;
        } else if (!readiness.protectedStorageAvailable) {
            refusal = AppModelTexts::agentDisabledInPreview;
        } else if (!canInstallShellIntegration()) {
            refusal = AppModelTexts::signedHelperUnavailable;
        } else if (!shellIntegrationInstallationIsSafe()) {
            refusal = AppModelTexts::installZshIntegration;
        } else if (!readiness.secretsLoaded) {
            refusal = AppModelTexts::protectedVariablesUnavailable;
        } else {
            refusal = AppModelTexts::approvedTerminalsUnavailable;
        }
    }
    if (refusal != nullptr) {
        publish(agentStatus_, std::string(refusal), &AppModel::agentStatusChanged);
        return;
    }

    std::optional<std::string> failure;
    try {
        server().start();
        try {
            managementServer().start();
        } catch (...) {
            // Both or neither: the agent's socket goes again.
            server().stop();
            throw;
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        publish(isAgentReady_, false, &AppModel::isAgentReadyChanged);
        const HushwardenPaths::Layout& layout = environment_.layout;
        publish(agentObstacle_,
                LocalAgentObstacle::find(layout.applicationSupportDirectory(),
                                         {HushwardenPaths::agentSocketName, HushwardenPaths::managementSocketName}),
                &AppModel::agentObstacleChanged);
        publish(agentRetryOffered_, agentObstacle_.kind == LocalAgentObstacle::Kind::unknown,
                &AppModel::agentRetryOfferedChanged);
        if (!agentRetryOffered_) watchAgentObstacle();
        publish(agentStartFailed_, true, &AppModel::agentStartFailedChanged);
        publish(agentStatus_, std::string(AppModelTexts::localAgentUnavailable), &AppModel::agentStatusChanged);
        publish(errorMessage_, failure, &AppModel::errorMessageChanged);
        return;
    }
    publish(isAgentReady_, true, &AppModel::isAgentReadyChanged);
    clearAgentStartFailure();
    publish(agentStatus_, std::string(AppModelTexts::readyForApprovedShells), &AppModel::agentStatusChanged);
    refreshLaunchAtLoginOffer();
}

void AppModel::stopLocalAgent() {
    if (!isAgentReady_) return;
    // A command-line sheet still waiting is answered as cancelled before the sockets close.
    cancelManagementMutationPrompt();
    if (managementServer_) managementServer_->stop();
    if (server_) server_->stop();
    publish(isAgentReady_, false, &AppModel::isAgentReadyChanged);
    clearAgentStartFailure();
}

void AppModel::clearAgentStartFailure() {
    agentObstacleWatch_.reset();
    publish(agentStartFailed_, false, &AppModel::agentStartFailedChanged);
    publish(agentObstacle_, LocalAgentObstacle{}, &AppModel::agentObstacleChanged);
    publish(agentRetryOffered_, false, &AppModel::agentRetryOfferedChanged);
}

void AppModel::watchAgentObstacle() {
    // A look at a few paths once a second, only while a failed start waits; a folder moved
    // away or made writable is seen within that second.
    agentObstacleWatch_ = std::make_unique<QTimer>();
    agentObstacleWatch_->setInterval(std::chrono::seconds(1));
    QObject::connect(agentObstacleWatch_.get(), &QTimer::timeout, this, [this] {
        const HushwardenPaths::Layout& layout = environment_.layout;
        const LocalAgentObstacle now = LocalAgentObstacle::find(
            layout.applicationSupportDirectory(), {HushwardenPaths::agentSocketName, HushwardenPaths::managementSocketName});
        if (now == agentObstacle_) return;
        agentObstacleWatch_.release()->deleteLater();
        publish(agentRetryOffered_, true, &AppModel::agentRetryOfferedChanged);
    });
    agentObstacleWatch_->start();
}

}  // namespace hushwarden
