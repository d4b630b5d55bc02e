// The answer to the management tool: admitting a connection and re-checking it, status
// and list, the command-line sheet with its time-out, and the audited add, update and
// delete that follow the person's answer.
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <QPointer>

#include "app/model/AppModel.h"
#include "core/model/MetadataRules.h"
#include "platform/auth/DeviceOwnerAuthenticationError.h"

namespace hushwarden {
namespace {

// What the model found when it admitted a tool; the server carries it unchanged.
struct ManagementAdmission final : ManagementAdmissionContext {
    ApprovedTerminalSettingsSnapshot approvedTerminals;
    AuthorizedTerminalContext terminal;
};

const ManagementAdmission* admissionOf(const ManagementConnectionAuthorization& authorization) {
    return dynamic_cast<const ManagementAdmission*>(authorization.context.get());
}

// The connection no longer checks out; only a response code carries it, never a text.
class ManagementMutationRevalidationError final : public std::exception {
public:
    [[nodiscard]] const char* what() const noexcept override { return "stale management authorization"; }
};

ManagementResponseCode codeOfFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const DeviceOwnerAuthenticationError& error) {
        switch (error.code()) {
        case DeviceOwnerAuthenticationError::Code::userCancel:
        case DeviceOwnerAuthenticationError::Code::appCancel:
        case DeviceOwnerAuthenticationError::Code::systemCancel: return ManagementResponseCode::cancelled;
        default: return ManagementResponseCode::internalError;
        }
    } catch (const HushwardenError& error) {
        switch (error.code()) {
        case HushwardenError::Code::authenticationFailed: return ManagementResponseCode::authenticationFailed;
        case HushwardenError::Code::conflictingSecretScope: return ManagementResponseCode::conflict;
        case HushwardenError::Code::staleSecretState: return ManagementResponseCode::stale;
        default: return ManagementResponseCode::internalError;
        }
    } catch (const ManagementMutationRevalidationError&) {
        return ManagementResponseCode::stale;
    } catch (...) {
        return ManagementResponseCode::internalError;
    }
}

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The record `list` reports for a variable; throws when it has no valid list form.
ManagementRecordMetadata managementRecord(const SecretMetadata& secret) {
    ManagementRequestedScope scope = ManagementRequestedScope::global();
    if (!secret.accessPolicy.isGlobal()) {
        std::vector<std::string> paths;
        for (const auto& directory : secret.accessPolicy.directories()) paths.push_back(directory.canonicalPath);
        scope = ManagementRequestedScope::exactFolders(std::move(paths));
    }
    return ManagementRecordMetadata::make(ManagementRecordReference(lowercased(secret.id.uuidString())), secret.name,
                                          std::move(scope), secret.recordRevision,
                                          SecretMetadataDatePolicy::millisecondsSince1970(secret.createdAt));
}

// The access policy a requested scope stands for; throws for folders that cannot form one.
SecretAccessPolicy secretAccessPolicy(const ManagementRequestedScope& scope, const std::string& homeDirectory) {
    if (scope.kind() == ManagementRequestedScope::Kind::global) return SecretAccessPolicy::global();
    std::vector<ScopedDirectory> directories;
    for (const auto& path : scope.folderPaths()) {
        directories.push_back(ScopedDirectory::resolvingUserPath(path, homeDirectory));
    }
    return SecretAccessPolicy::exactDirectories(SecretAccessPolicy::canonicalDirectories(std::move(directories)));
}

std::optional<SecretMetadata> secretMatchingManagementReference(const std::string& reference,
                                                                const std::vector<SecretMetadata>& secrets) {
    const auto id = Uuid::parse(reference);
    if (!id) return std::nullopt;
    const auto found = std::find_if(secrets.begin(), secrets.end(), [&](const auto& s) { return s.id == *id; });
    if (found == secrets.end()) return std::nullopt;
    return *found;
}

}  // namespace

// ---- Admission and re-check ----

std::optional<ManagementConnectionAuthorization> AppModel::authorizeManagementPeer(const LocalPeer& peer) {
    if (!isReadyForRelease()) return std::nullopt;
    if (peer.userID() != static_cast<std::uint32_t>(::getuid())) return std::nullopt;
    if (!expectedCommandIdentity_ || !terminals_->verifyPeer(peer.pid(), expectedCommandIdentity_->identifier)) return std::nullopt;
    ApprovedTerminalSettingsSnapshot snapshot;
    try {
        snapshot = terminals_->loadSnapshot();
    } catch (...) {
        return std::nullopt;
    }
    terminals_->apply(snapshot);
    const auto outcome = terminals_->authorizeShell(peer.pid(), 0, environment_.layout.installedCommandLineToolPath(), snapshot);
    if (!outcome.isAuthorized()) return std::nullopt;
    auto admission = std::make_shared<ManagementAdmission>();
    admission->approvedTerminals = std::move(snapshot);
    admission->terminal = outcome.context();
    return ManagementConnectionAuthorization{peer.pid(), peer.userID(), std::move(admission)};
}

bool AppModel::isManagementAuthorizationCurrent(const ManagementConnectionAuthorization& authorization,
                                                const ManagementConnectionLiveness& liveness) {
    const auto* admission = admissionOf(authorization);
    if (admission == nullptr || !liveness.check()) return false;
    if (authorization.peerUserID != static_cast<std::uint32_t>(::getuid())) return false;
    if (!expectedCommandIdentity_ || !terminals_->verifyPeer(authorization.peerPID, expectedCommandIdentity_->identifier)) {
        return false;
    }
    ApprovedTerminalSettingsSnapshot snapshot;
    try {
        snapshot = terminals_->loadSnapshot();
    } catch (...) {
        return false;
    }
    const auto outcome =
        terminals_->authorizeShell(authorization.peerPID, 0, environment_.layout.installedCommandLineToolPath(), snapshot);
    if (!outcome.isAuthorized() || !liveness.check()) return false;
    if (!(outcome.context() == admission->terminal) || !(snapshot == admission->approvedTerminals)) return false;
    terminals_->apply(std::move(snapshot));
    return true;
}

// ---- The sheet ----

void AppModel::requestManagementPrompt(ManagementMutationKind kind, const AuthorizedTerminalContext& terminal,
                                       std::function<void(ManagementMutationPromptResult)> resume) {
    // Only one sheet at a time: a second request is answered at once and changes nothing.
    if (managementPromptContinuation_) return resume(ManagementMutationPromptResult::cancelled());
    ManagementMutationPrompt prompt{Uuid::random(), std::move(kind), terminal.promptLabel()};
    const Uuid id = prompt.id;
    managementPromptContinuation_ = std::move(resume);
    publish(managementMutationPrompt_, std::optional<ManagementMutationPrompt>(std::move(prompt)),
            &AppModel::managementMutationPromptChanged);
    publish(managementRouteRequest_, std::optional(ManagementRouteRequest::make(ManagementRoute::variables)),
            &AppModel::managementRouteRequestChanged);
    if (environment_.activateApplication) environment_.activateApplication();
    if (auto* timer = environment_.continuousTimer.get()) {
        if (managementPromptTimeout_) timer->cancel(*managementPromptTimeout_);
        QPointer<AppModel> self(this);
        managementPromptTimeout_ = timer->schedule(std::chrono::duration_cast<std::chrono::milliseconds>(managementPromptTimeout),
                                                   [self, id] {
                                                       if (self) self->expireManagementPrompt(id);
                                                   });
    }
}

void AppModel::expireManagementPrompt(const Uuid& id) {
    if (managementMutationPrompt_ && managementMutationPrompt_->id == id) {
        managementPromptTimeout_.reset();  // this is the timer that fired
        resolveManagementMutationPrompt(ManagementMutationPromptResult::cancelled());
    }
}

void AppModel::resolveManagementMutationPrompt(ManagementMutationPromptResult result) {
    if (!managementMutationPrompt_ || !managementPromptContinuation_) return;
    if (managementPromptTimeout_ && environment_.continuousTimer) {
        environment_.continuousTimer->cancel(*managementPromptTimeout_);
    }
    managementPromptTimeout_.reset();
    // Cleared before the request resumes, so whatever answers later finds nothing waiting.
    auto resume = std::move(managementPromptContinuation_);
    managementPromptContinuation_ = nullptr;
    publish(managementMutationPrompt_, std::optional<ManagementMutationPrompt>{}, &AppModel::managementMutationPromptChanged);
    resume(std::move(result));
}

void AppModel::cancelManagementMutationPrompt() {
    if (managementMutationPrompt_) resolveManagementMutationPrompt(ManagementMutationPromptResult::cancelled());
}

// ---- Requests ----

void AppModel::handleManagementRequest(ManagementPreflightRequest preflight,
                                       ManagementConnectionAuthorization authorization,
                                       ManagementConnectionLiveness liveness, ManagementReply managementReply) {
    const Uuid requestID = preflight.requestID;
    auto reply = std::make_shared<ManagementReply>(std::move(managementReply));
    auto taken = operations_->take();
    if (!taken) {
        reply->send(ManagementFinishedResponse::make(requestID, ManagementResponseCode::busy,
                                                     ManagementFinishedPayload::none()));
        return;
    }
    // The gate stays taken while the sheet is open and while the change runs.
    auto gate = std::make_shared<GateHold>(std::move(*taken));
    auto finish = [gate, reply, requestID](ManagementResponseCode code,
                                           ManagementFinishedPayload payload = ManagementFinishedPayload::none()) {
        gate->release();
        reply->send(ManagementFinishedResponse::make(requestID, code, std::move(payload)));
    };

    if (!isManagementAuthorizationCurrent(authorization, liveness)) return finish(ManagementResponseCode::stale);
    try {
        auto& store = variables_->secureStore();
        auto list = store.listSecrets();
        variables_->setSecrets(std::move(list));
        variables_->setCompatibilityState(store.compatibilityState());
        variables_->setListState(SecretListState::loaded());
    } catch (...) {
        return finish(ManagementResponseCode::integrityFailure);
    }

    const auto& operation = preflight.operation;
    std::optional<ManagementMutationKind> kind;
    switch (operation.kind()) {
    case ManagementOperation::Kind::status:
        try {
            return finish(ManagementResponseCode::ok,
                          ManagementFinishedPayload::status(ManagementStatusMetadata::make(
                              isProtectionReady(), static_cast<std::int64_t>(secrets().size()))));
        } catch (...) {
            return finish(ManagementResponseCode::internalError);
        }
    case ManagementOperation::Kind::list: {
        std::vector<ManagementRecordMetadata> records;
        try {
            for (const auto& secret : secrets()) records.push_back(managementRecord(secret));
        } catch (...) {
            return finish(ManagementResponseCode::integrityFailure);
        }
        return finish(ManagementResponseCode::ok, ManagementFinishedPayload::list(std::move(records)));
    }
    case ManagementOperation::Kind::add: {
        std::optional<SecretAccessPolicy> policy;
        try {
            policy = secretAccessPolicy(operation.scope().value_or(ManagementRequestedScope::global()),
                                        environment_.layout.home());
        } catch (...) {
            return finish(ManagementResponseCode::invalidRequest);
        }
        if (SecretScopeConflictPolicy::hasActiveConflict(operation.name(), true, std::nullopt, secrets())) {
            return finish(ManagementResponseCode::conflict);
        }
        kind = ManagementMutationKind{ManagementMutationKind::Add{operation.name(), *policy}};
        break;
    }
    case ManagementOperation::Kind::update:
    case ManagementOperation::Kind::remove: {
        const auto secret = secretMatchingManagementReference(
            operation.reference() ? operation.reference()->rawValue() : std::string(), secrets());
        if (!secret) return finish(ManagementResponseCode::notFound);
        if (operation.kind() == ManagementOperation::Kind::update) {
            if (secret->isLegacy) return finish(ManagementResponseCode::notFound);
            kind = ManagementMutationKind{ManagementMutationKind::Update{*secret}};
        } else {
            kind = ManagementMutationKind{ManagementMutationKind::Delete{*secret}};
        }
        break;
    }
    }

    const auto* admission = admissionOf(authorization);
    QPointer<AppModel> self(this);
    requestManagementPrompt(
        *kind, admission->terminal,
        [self, preflight = std::move(preflight), authorization, liveness, kind = *kind, gate,
         finish](ManagementMutationPromptResult answer) mutable {
            if (!self) return finish(ManagementResponseCode::notReady);
            self->continueManagementChange(std::move(preflight), std::move(authorization), std::move(liveness),
                                           std::move(kind), std::move(answer), gate,
                                           [finish](ManagementResponseCode code) { finish(code); });
        });
}

void AppModel::continueManagementChange(ManagementPreflightRequest preflight,
                                        ManagementConnectionAuthorization authorization,
                                        ManagementConnectionLiveness liveness, ManagementMutationKind kind,
                                        ManagementMutationPromptResult answer, std::shared_ptr<GateHold> gate,
                                        std::function<void(ManagementResponseCode)> done) {
    const bool isDelete = std::holds_alternative<ManagementMutationKind::Delete>(kind.value);
    const auto wanted = isDelete ? ManagementMutationPromptResult::Kind::confirmedDelete
                                 : ManagementMutationPromptResult::Kind::value;
    if (answer.kind != wanted) return done(ManagementResponseCode::cancelled);
    if (!isManagementAuthorizationCurrent(authorization, liveness)) return done(ManagementResponseCode::stale);

    std::string name;
    SecretAccessPolicy policy = SecretAccessPolicy::global();
    std::optional<SecretMetadata> shown;
    if (const auto* add = std::get_if<ManagementMutationKind::Add>(&kind.value)) {
        try {
            policy = secretAccessPolicy(preflight.operation.scope().value_or(ManagementRequestedScope::global()),
                                        environment_.layout.home());
        } catch (...) {
            return done(ManagementResponseCode::stale);
        }
        if (!(policy == add->accessPolicy)) return done(ManagementResponseCode::stale);
        name = add->name;
    } else {
        shown = isDelete ? std::get<ManagementMutationKind::Delete>(kind.value).secret
                         : std::get<ManagementMutationKind::Update>(kind.value).secret;
        std::optional<SecretMetadata> current;
        try {
            const auto list = variables_->secureStore().listSecrets();
            const auto found = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.id == shown->id; });
            if (found != list.end()) current = *found;
        } catch (...) {
        }
        if (!current || !(*current == *shown)) return done(ManagementResponseCode::stale);
        name = shown->name;
        policy = shown->accessPolicy;
    }

    std::optional<AuditEventDetail> detail;
    try {
        detail = AuditEventDetail(AuditVariableGroup({name}, AuditAccessScope::fromAccessPolicy(policy)));
    } catch (...) {
        return done(ManagementResponseCode::integrityFailure);
    }

    const std::string label = admissionOf(authorization)->terminal.promptLabel();
    QPointer<AppModel> self(this);
    // The store runs this on the main thread right after the owner authenticated.
    SecureSecretStore::RevalidationCheck revalidate = [self, authorization, liveness] {
        if (!self || !self->isManagementAuthorizationCurrent(authorization, liveness)) {
            throw ManagementMutationRevalidationError();
        }
    };
    auto value = std::make_shared<SecretBytes>(std::move(answer.value));
    auto* store = &variables_->secureStore();
    std::function<void()> change;
    AuditedOperationKind operationKind = AuditedOperationKind::secretAdd;
    if (!shown) {
        change = [store, name, policy, value, revalidate, reason = "add this protected variable at the request of " + label] {
            (void)store->create(name, *value, std::nullopt, policy, std::nullopt, reason, revalidate);
        };
    } else if (!isDelete) {
        operationKind = AuditedOperationKind::secretReplace;
        change = [store, secret = *shown, value, revalidate,
                  reason = "replace this protected variable at the request of " + label] {
            (void)store->update(secret, std::optional<SecretBytes>(value->clone()), secret.note, secret.accessPolicy,
                                secret.expiresAt, reason, revalidate);
        };
    } else {
        operationKind = AuditedOperationKind::secretDelete;
        change = [store, secret = *shown, revalidate,
                  reason = "permanently delete this protected variable at the request of " + label] {
            store->deleteSecret(secret, reason, revalidate);
        };
    }
    auto afterChange = [this](const std::exception_ptr& failure) {
        if (!failure) reloadSecrets();
    };
    // The pipeline holds the gate now; `done` gives it back with its answer.
    GateHold held = std::move(*gate);
    operations_->run(std::move(held), {operationKind, std::move(*detail), std::move(change), false, afterChange},
                     [done](ProtectedOperations::Result result, GateHold pipelineGate) {
                         pipelineGate.release();
                         if (!result.started) return done(ManagementResponseCode::notReady);
                         done(result.failure ? codeOfFailure(result.failure) : ManagementResponseCode::ok);
                     });
}

}  // namespace hushwarden
