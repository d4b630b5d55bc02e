#include "app/model/ManagementRequests.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <QPointer>

#include "app/folders/FolderCheckWork.h"
#include "app/translations/Translate.h"
#include "app/work/WorkerPool.h"
#include "core/ipc/FolderWorker.h"
#include "core/model/ActivationRules.h"
#include "core/model/MetadataRules.h"
#include "platform/auth/AuthenticationConversation.h"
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
        // With the very folders chosen, so that the tool judges each as the window does.
        std::vector<ManagementResolvedFolder> chosen;
        for (const auto& directory : secret.accessPolicy.directories()) {
            paths.push_back(directory.canonicalPath);
            chosen.push_back({.path = directory.canonicalPath, .deviceID = directory.deviceID, .inode = directory.inode});
        }
        scope = ManagementRequestedScope::exactFolders(std::move(paths), std::move(chosen));
    }
    return ManagementRecordMetadata::make(ManagementRecordReference(lowercased(secret.id.uuidString())), secret.name,
                                          std::move(scope), secret.recordRevision,
                                          SecretMetadataDatePolicy::millisecondsSince1970(secret.createdAt),
                                          secret.isActive);
}

// The folder the tool found, as this process finds it: the same canonical path, and under
// it the very folder the tool opened. Anything else (a folder renamed, replaced or swapped
// since, a text that meant the tool's own view) does not count. The device and inode
// compared are the ones stored, so what is kept is what was checked.
bool isSameFolder(const ScopedDirectory& here, const ManagementResolvedFolder& found) {
    return here.canonicalPath == found.path && here.deviceID == found.deviceID && here.inode == found.inode;
}

}  // namespace

// What a requested scope comes to: its access policy, a scope whose folders cannot form one,
// or a folder that did not answer within its bound.
struct ManagementRequests::ScopeLook {
    enum class Outcome : std::uint8_t { policy, refused, notAnswering };
    Outcome outcome = Outcome::refused;
    std::optional<SecretAccessPolicy> policy;
};

// The scope's folders, each resolved in a folder worker where a worker program is set
// (FolderWorkers), else here; the first that does not resolve, or does not answer, ends the
// look. Blocks on the file system: never on the window's thread. Never throws.
ManagementRequests::ScopeLook ManagementRequests::lookAtFolders(const ManagementRequestedScope& scope,
                                                               const std::string& homeDirectory) {
    using Look = ScopeLook;
    using Resolution = FolderCheckWork::Resolution;
    try {
        if (scope.kind() == ManagementRequestedScope::Kind::global) {
            return {Look::Outcome::policy, SecretAccessPolicy::global()};
        }
        for (const auto& path : scope.folderPaths()) ScopedDirectory::validateTypedPath(path);
        // The folders the tool found; from a tool from before they were sent, its texts.
        const auto& found = scope.resolvedFolders();
        const bool sentFound = !found.empty();
        const std::size_t count = sentFound ? found.size() : scope.folderPaths().size();
        std::vector<ScopedDirectory> directories;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string& path = sentFound ? found[i].path : scope.folderPaths()[i];
            Resolution here = FolderCheckWork::resolve(path, homeDirectory, FolderWorkers::answerBound);
            if (here.outcome == Resolution::Outcome::notAnswering) return {Look::Outcome::notAnswering, {}};
            if (here.outcome != Resolution::Outcome::resolved || !here.directory) return {};
            if (sentFound && !isSameFolder(*here.directory, found[i])) return {};
            directories.push_back(std::move(*here.directory));
        }
        return {Look::Outcome::policy,
                SecretAccessPolicy::exactDirectories(SecretAccessPolicy::canonicalDirectories(std::move(directories)))};
    } catch (...) {
        return {};
    }
}

namespace {

std::optional<SecretMetadata> secretMatchingManagementReference(const std::string& reference,
                                                                const std::vector<SecretMetadata>& secrets) {
    const auto id = Uuid::parse(reference);
    if (!id) return std::nullopt;
    const auto found = std::find_if(secrets.begin(), secrets.end(), [&](const auto& s) { return s.id == *id; });
    if (found == secrets.end()) return std::nullopt;
    return *found;
}

}  // namespace

// One request on its way: what the server handed over, and the gate it holds until the
// answer.
struct ManagementRequests::Request {
    ManagementPreflightRequest preflight;
    ManagementConnectionAuthorization authorization;
    ManagementConnectionLiveness liveness;
    GateHold gate;
    ManagementReply reply;
    // Told once the answer went out; set when the request asks for the sheet.
    std::function<void()> ended;

    void finish(ManagementResponseCode code, ManagementFinishedPayload payload = ManagementFinishedPayload::none()) {
        gate.release();
        reply.send(ManagementFinishedResponse::make(preflight.requestID, code, std::move(payload)));
        if (auto told = std::move(ended)) told();
    }
};

ManagementRequests::ManagementRequests(VariableCatalog& variables, TerminalApprovals& terminals,
                                       ProtectedOperations& operations, std::shared_ptr<ContinuousTimer> timer,
                                       Hooks hooks, Paths paths, QObject* parent)
    : QObject(parent),
      variables_(variables),
      terminals_(terminals),
      operations_(operations),
      timer_(std::move(timer)),
      hooks_(std::move(hooks)),
      paths_(std::move(paths)) {}

ManagementRequests::~ManagementRequests() {
    if (timeout_ && timer_) timer_->cancel(*timeout_);
}

// ---- Admission and re-check ----

std::optional<ManagementConnectionAuthorization> ManagementRequests::authorizePeer(const LocalPeer& peer) {
    const auto openFolders = [this] {
        return hooks_.openDataFolderSentence ? hooks_.openDataFolderSentence() : std::nullopt;
    };
    const bool ready = hooks_.isReadyForRelease();
    if (!ready && !openFolders()) return std::nullopt;
    if (peer.userID() != static_cast<std::uint32_t>(::getuid())) return std::nullopt;
    const auto identity = hooks_.expectedCommandIdentity();
    if (!identity || !terminals_.verifyPeer(peer.pid(), identity->identifier)) return std::nullopt;
    // A program of this account signed as the command tool, kept out by a folder others may
    // use: it is told so, and names the folder itself, rather than finding the connection
    // closed. Its path and its terminal are judged only once it may be served.
    const auto notReady = [&peer] {
        return ManagementConnectionAuthorization{peer.pid(), peer.userID(), nullptr, ManagementResponseCode::notReady};
    };
    if (!ready) return notReady();
    ApprovedTerminalSettingsSnapshot snapshot;
    try {
        snapshot = terminals_.loadSnapshot();
    } catch (const std::exception& error) {
        if (hooks_.failedTerminalsRead && hooks_.failedTerminalsRead(error.what())) return notReady();
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    terminals_.apply(snapshot);
    const auto outcome = terminals_.authorizeShell(peer.pid(), 0, paths_.commandLineTool, snapshot);
    if (!outcome.isAuthorized()) return std::nullopt;
    auto admission = std::make_shared<ManagementAdmission>();
    admission->approvedTerminals = std::move(snapshot);
    admission->terminal = outcome.context();
    return ManagementConnectionAuthorization{peer.pid(), peer.userID(), std::move(admission), std::nullopt};
}

bool ManagementRequests::isAuthorizationCurrent(const ManagementConnectionAuthorization& authorization,
                                                const ManagementConnectionLiveness& liveness) {
    const auto* admission = admissionOf(authorization);
    if (admission == nullptr || !liveness.check()) return false;
    if (authorization.peerUserID != static_cast<std::uint32_t>(::getuid())) return false;
    const auto identity = hooks_.expectedCommandIdentity();
    if (!identity || !terminals_.verifyPeer(authorization.peerPID, identity->identifier)) return false;
    ApprovedTerminalSettingsSnapshot snapshot;
    try {
        snapshot = terminals_.loadSnapshot();
    } catch (...) {
        return false;
    }
    const auto outcome = terminals_.authorizeShell(authorization.peerPID, 0, paths_.commandLineTool, snapshot);
    if (!outcome.isAuthorized() || !liveness.check()) return false;
    if (!(outcome.context() == admission->terminal) || !(snapshot == admission->approvedTerminals)) return false;
    terminals_.apply(std::move(snapshot));
    return true;
}

// ---- The sheet ----

void ManagementRequests::setPrompt(std::optional<ManagementMutationPrompt> prompt) {
    if (prompt_ == prompt) return;
    prompt_ = std::move(prompt);
    emit promptChanged();
}

void ManagementRequests::setChangeInProgress(bool inProgress) {
    if (changeInProgress_ == inProgress) return;
    changeInProgress_ = inProgress;
    emit changeInProgressChanged();
}

void ManagementRequests::setFolderSetupOffer(std::optional<FolderSetupOffer> offer) {
    if (folderSetupOffer_ == offer) return;
    folderSetupOffer_ = std::move(offer);
    emit folderSetupOfferChanged();
}

void ManagementRequests::takeFolderSetupOffer() { setFolderSetupOffer(std::nullopt); }

void ManagementRequests::ask(std::shared_ptr<Request> request, ManagementMutationKind kind) {
    // Only one sheet at a time: a second request is answered at once and changes nothing.
    QPointer<ManagementRequests> self(this);
    auto resume = [self, request, kind](ManagementMutationPromptResult answer) mutable {
        if (!self) return request->finish(ManagementResponseCode::notReady);
        self->continueChange(std::move(request), std::move(kind), std::move(answer));
    };
    if (continuation_) return resume(ManagementMutationPromptResult::cancelled());
    // Announced before the window is asked for, so that the shell sees the window and the
    // keyboard as they were before the request.
    request->ended = [self] {
        if (self) self->setChangeInProgress(false);
    };
    setChangeInProgress(true);
    ManagementMutationPrompt prompt{Uuid::random(), kind, admissionOf(request->authorization)->terminal.promptLabel()};
    const Uuid id = prompt.id;
    continuation_ = std::move(resume);
    setPrompt(std::move(prompt));
    hooks_.requestRoute(ManagementRoute::variables);
    hooks_.activateApplication();
    if (timer_) {
        if (timeout_) timer_->cancel(*timeout_);
        timeout_ = timer_->schedule(std::chrono::duration_cast<std::chrono::milliseconds>(promptTimeout), [self, id] {
            if (self) self->expirePrompt(id);
        });
    }
}

void ManagementRequests::expirePrompt(const Uuid& id) {
    if (prompt_ && prompt_->id == id) {
        timeout_.reset();  // this is the timer that fired
        resolvePrompt(ManagementMutationPromptResult::cancelled());
    }
}

void ManagementRequests::resolvePrompt(ManagementMutationPromptResult result) {
    if (!prompt_ || !continuation_) return;
    if (timeout_ && timer_) timer_->cancel(*timeout_);
    timeout_.reset();
    // Cleared before the request resumes, so whatever answers later finds nothing waiting.
    auto resume = std::move(continuation_);
    continuation_ = nullptr;
    setPrompt(std::nullopt);
    resume(std::move(result));
}

void ManagementRequests::cancelPrompt() {
    if (prompt_) resolvePrompt(ManagementMutationPromptResult::cancelled());
}

// ---- Requests ----

void ManagementRequests::handle(ManagementPreflightRequest preflight, ManagementConnectionAuthorization authorization,
                                ManagementConnectionLiveness liveness, ManagementReply reply) {
    auto gate = operations_.take();
    if (!gate) {
        reply.send(ManagementFinishedResponse::make(preflight.requestID, ManagementResponseCode::busy,
                                                    ManagementFinishedPayload::none()));
        return;
    }
    auto request = std::make_shared<Request>(Request{std::move(preflight), std::move(authorization),
                                                     std::move(liveness), std::move(*gate), std::move(reply), {}});
    if (!isAuthorizationCurrent(request->authorization, request->liveness)) {
        return request->finish(ManagementResponseCode::stale);
    }
    try {
        refreshList();
    } catch (...) {
        return request->finish(ManagementResponseCode::integrityFailure);
    }
    answerOrAsk(std::move(request));
}

void ManagementRequests::refreshList() {
    auto& store = variables_.secureStore();
    auto list = store.listSecrets();
    variables_.setSecrets(std::move(list));
    variables_.setCompatibilityState(store.compatibilityState());
    variables_.setListState(SecretListState::loaded());
}

// Status and list are answered at once; a change needs the person's answer first.
void ManagementRequests::answerOrAsk(std::shared_ptr<Request> request) {
    const auto& secrets = variables_.secrets();
    switch (request->preflight.operation.kind()) {
    case ManagementOperation::Kind::status:
        try {
            return request->finish(ManagementResponseCode::ok,
                                   ManagementFinishedPayload::status(ManagementStatusMetadata::make(
                                       hooks_.isProtectionReady(), static_cast<std::int64_t>(secrets.size()))));
        } catch (...) {
            return request->finish(ManagementResponseCode::internalError);
        }
    case ManagementOperation::Kind::list: {
        std::vector<ManagementRecordMetadata> records;
        try {
            for (const auto& secret : secrets) records.push_back(managementRecord(secret));
        } catch (...) {
            return request->finish(ManagementResponseCode::integrityFailure);
        }
        return request->finish(ManagementResponseCode::ok, ManagementFinishedPayload::list(std::move(records)));
    }
    case ManagementOperation::Kind::add:
    case ManagementOperation::Kind::update:
    case ManagementOperation::Kind::remove: break;
    }
    if (request->preflight.operation.kind() == ManagementOperation::Kind::add) {
        return lookAtScope(std::move(request), [this](std::shared_ptr<Request> looked, ScopeLook look) {
            if (auto kind = addOf(*looked, std::move(look))) ask(std::move(looked), std::move(*kind));
        });
    }
    if (auto kind = mutationOf(*request)) ask(std::move(request), std::move(*kind));
}

void ManagementRequests::lookAtScope(std::shared_ptr<Request> request,
                                     std::function<void(std::shared_ptr<Request>, ScopeLook)> next) {
    ManagementRequestedScope scope = request->preflight.operation.scope().value_or(ManagementRequestedScope::global());
    // Nothing to look at: answered at once.
    if (scope.kind() == ManagementRequestedScope::Kind::global) {
        return next(std::move(request), lookAtFolders(scope, {}));
    }
    // A folder in a share that stopped answering would hold the window's thread for good; the
    // look waits on a file thread, at most its bound a folder in a folder worker, and the
    // request, which keeps the gate meanwhile, goes on here with what it found.
    QPointer<ManagementRequests> self(this);
    operations_.background().run<ScopeLook>(
        fileWorkPool(), [scope = std::move(scope), home = paths_.home] { return lookAtFolders(scope, home); },
        [self, request, next = std::move(next)](ScopeLook look) {
            if (!self) return request->finish(ManagementResponseCode::notReady);
            next(request, std::move(look));
        });
}

// The add a request asks for, with the folders as looked at, or nothing after answering why
// it cannot be made. A folder that did not answer is refused as one that cannot be chosen:
// the tool says so of its folders, and nothing was shown or stored.
std::optional<ManagementMutationKind> ManagementRequests::addOf(Request& request, ScopeLook look) {
    const auto& operation = request.preflight.operation;
    if (look.outcome != ScopeLook::Outcome::policy || !look.policy) {
        request.finish(ManagementResponseCode::invalidRequest);
        return std::nullopt;
    }
    if (SecretScopeConflictPolicy::hasActiveConflict(operation.name(), true, std::nullopt, variables_.secrets())) {
        request.finish(ManagementResponseCode::conflict);
        return std::nullopt;
    }
    return ManagementMutationKind{ManagementMutationKind::Add{operation.name(), std::move(*look.policy)}};
}

// The update or delete a request asks for, or nothing after answering why it cannot be made.
std::optional<ManagementMutationKind> ManagementRequests::mutationOf(Request& request) {
    const auto& operation = request.preflight.operation;
    const auto& secrets = variables_.secrets();
    const auto secret = secretMatchingManagementReference(
        operation.reference() ? operation.reference()->rawValue() : std::string(), secrets);
    if (!secret || (operation.kind() == ManagementOperation::Kind::update && secret->isLegacy)) {
        request.finish(ManagementResponseCode::notFound);
        return std::nullopt;
    }
    if (operation.kind() == ManagementOperation::Kind::update) {
        return ManagementMutationKind{ManagementMutationKind::Update{*secret}};
    }
    return ManagementMutationKind{ManagementMutationKind::Delete{*secret}};
}

// After the sheet: the answer the change needs, the connection re-checked, and the
// request still about what the person saw.
void ManagementRequests::continueChange(std::shared_ptr<Request> request, ManagementMutationKind kind,
                                        ManagementMutationPromptResult answer) {
    const bool isDelete = std::holds_alternative<ManagementMutationKind::Delete>(kind.value);
    const auto wanted = isDelete ? ManagementMutationPromptResult::Kind::confirmedDelete
                                 : ManagementMutationPromptResult::Kind::value;
    if (answer.kind != wanted) return request->finish(ManagementResponseCode::cancelled);
    if (!isAuthorizationCurrent(request->authorization, request->liveness)) {
        return request->finish(ManagementResponseCode::stale);
    }
    if (std::holds_alternative<ManagementMutationKind::Add>(kind.value)) {
        // The folders looked at again as before the sheet, off the window's thread. One that
        // changed since is stale, as a changed variable is; one that stopped answering is
        // refused as before the sheet, since running the command again would not help until
        // its share answers.
        struct Held {
            ManagementMutationKind kind;
            ManagementMutationPromptResult answer;
        };
        auto held = std::make_shared<Held>(Held{std::move(kind), std::move(answer)});
        return lookAtScope(std::move(request), [this, held](std::shared_ptr<Request> looked, ScopeLook look) {
            const auto& shown = std::get<ManagementMutationKind::Add>(held->kind.value);
            if (look.outcome == ScopeLook::Outcome::notAnswering) {
                return looked->finish(ManagementResponseCode::invalidRequest);
            }
            if (!look.policy || !(*look.policy == shown.accessPolicy)) {
                return looked->finish(ManagementResponseCode::stale);
            }
            runChange(std::move(looked), std::move(held->kind), std::move(held->answer), std::nullopt);
        });
    }
    const SecretMetadata shown = isDelete ? std::get<ManagementMutationKind::Delete>(kind.value).secret
                                          : std::get<ManagementMutationKind::Update>(kind.value).secret;
    std::optional<SecretMetadata> current;
    try {
        const auto list = variables_.secureStore().listSecrets();
        const auto found = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.id == shown.id; });
        if (found != list.end()) current = *found;
    } catch (...) {
    }
    if (!current || !(*current == shown)) return request->finish(ManagementResponseCode::stale);
    runChange(std::move(request), std::move(kind), std::move(answer), shown);
}

// The audited change itself, through the pipeline.
void ManagementRequests::runChange(std::shared_ptr<Request> request, ManagementMutationKind kind,
                                   ManagementMutationPromptResult answer, std::optional<SecretMetadata> shown) {
    const auto* add = std::get_if<ManagementMutationKind::Add>(&kind.value);
    const std::string name = add != nullptr ? add->name : shown->name;
    const SecretAccessPolicy policy = add != nullptr ? add->accessPolicy : shown->accessPolicy;
    std::optional<AuditEventDetail> detail;
    try {
        detail = AuditEventDetail(AuditVariableGroup({name}, AuditAccessScope::fromAccessPolicy(policy)));
    } catch (...) {
        return request->finish(ManagementResponseCode::integrityFailure);
    }
    // The prompt's reasons are whole sentences in the user's language, the terminal filled in.
    const std::string label = admissionOf(request->authorization)->terminal.promptLabel();
    QPointer<ManagementRequests> self(this);
    // The store runs this on the main thread right after the owner authenticated.
    SecureSecretStore::RevalidationCheck revalidate = [self, authorization = request->authorization,
                                                       liveness = request->liveness] {
        if (!self || !self->isAuthorizationCurrent(authorization, liveness)) throw ManagementMutationRevalidationError();
    };
    auto value = std::make_shared<SecretBytes>(std::move(answer.value));
    auto* store = &variables_.secureStore();
    ProtectedOperations::Change change;
    change.detail = std::move(*detail);
    if (add != nullptr) {
        change.kind = AuditedOperationKind::secretAdd;
        auto addition = std::make_shared<SecretCreationRequest>(
            SecretCreationRequest{.name = name, .value = std::move(*value), .accessPolicy = policy});
        std::string reason =
            fill(QCoreApplication::translate("AppModel", "add this protected variable at the request of %1"), label);
        change.change = [store, addition, revalidate, reason = std::move(reason)] {
            (void)store->create(*addition, reason, revalidate);
        };
    } else if (std::holds_alternative<ManagementMutationKind::Update>(kind.value)) {
        change.kind = AuditedOperationKind::secretReplace;
        std::string reason =
            fill(QCoreApplication::translate("AppModel", "replace this protected variable at the request of %1"), label);
        change.change = [store, secret = *shown, value, revalidate, reason = std::move(reason)] {
            (void)store->update({.edited = secret,
                                 .value = value->clone(),
                                 .note = secret.note,
                                 .accessPolicy = secret.accessPolicy,
                                 .expiresAt = secret.expiresAt},
                                reason, revalidate);
        };
    } else {
        change.kind = AuditedOperationKind::secretDelete;
        std::string reason = fill(
            QCoreApplication::translate("AppModel", "permanently delete this protected variable at the request of %1"),
            label);
        change.change = [store, secret = *shown, revalidate, reason = std::move(reason)] {
            store->deleteSecret(secret, reason, revalidate);
        };
    }
    // The prompt serves the tool's terminal, not the window where the sheet was answered.
    change.change = [run = std::move(change.change)] {
        const OutsideProgramRequest forTheTool;
        run();
    };
    change.afterChange = [this](const std::exception_ptr& failure) {
        if (!failure) variables_.store().reload();
    };
    // A stored folder-limited add leaves its folders to set up. Offered before the answer, so
    // that the window shows the offer while the change still holds it.
    std::optional<FolderSetupOffer> offer;
    if (add != nullptr && !policy.isGlobal()) offer = FolderSetupOffer{name, policy.directories()};
    // The pipeline holds the gate now, and gives it back before the answer.
    GateHold gate = std::move(request->gate);
    operations_.run(std::move(gate), std::move(change),
                    [self, request, offer = std::move(offer)](ProtectedOperations::Result result, GateHold held) {
                        held.release();
                        if (!result.started) return request->finish(ManagementResponseCode::notReady);
                        if (!result.failure && offer && self) self->setFolderSetupOffer(offer);
                        request->finish(result.failure ? codeOfFailure(result.failure) : ManagementResponseCode::ok);
                    });
}

}  // namespace hushwarden
