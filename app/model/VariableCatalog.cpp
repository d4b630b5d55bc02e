/*
 * Holds the variables' observable state and runs the planning of folder imports. Setters hand each
 * new value to publish together with the signal that belongs to it. A plan is worked out on the
 * file pool and answered through planning_, and a generation number decides whether its answer
 * still counts.
 */
#include "app/model/VariableCatalog.h"

#include <algorithm>

#include "app/folders/ImportFolderWork.h"
#include "app/work/WorkerPool.h"
#include "platform/process/WorkerProcess.h"

namespace hushwarden {
namespace {

struct PlanAnswer {
    std::optional<DotEnvImportPlan> plan;
    std::string failure;
};

}  // namespace

// store_ stays null here, so useStore has to run before store() is used.
VariableCatalog::VariableCatalog(std::unique_ptr<SecureSecretStore> secureStore, BackgroundWork& background,
                                 Hooks hooks, QObject* parent)
    : QObject(parent),
      background_(background),
      hooks_(std::move(hooks)),
      secureStore_(std::move(secureStore)) {}

// The store goes first, while the secure store, the hooks and the QObject base still exist.
VariableCatalog::~VariableCatalog() { store_.reset(); }

void VariableCatalog::useStore(std::unique_ptr<VariableStore> store) { store_ = std::move(store); }

void VariableCatalog::setSecrets(std::vector<SecretMetadata> secrets) {
    publish(secrets_, std::move(secrets), &VariableCatalog::secretsChanged);
}

void VariableCatalog::setListState(SecretListState state) {
    publish(listState_, std::move(state), &VariableCatalog::listStateChanged);
}

void VariableCatalog::setReleaseProtectionLevel(SecretReleaseProtectionLevel level) {
    publish(level_, level, &VariableCatalog::releaseProtectionLevelChanged);
}

void VariableCatalog::setCompatibilityState(SecretStoreCompatibilityState state) {
    publish(compatibility_, state, &VariableCatalog::compatibilityStateChanged);
}

// The list is emptied before the state changes, so whoever reacts to the failure state finds no
// variables left.
void VariableCatalog::showUnsafe() {
    setSecrets({});
    setListState(SecretListState::failure(AppModelTexts::couldNotStartSafely));
}

// The pointer leads into secrets_ and is good only until the list is next replaced; null when no
// variable has the id.
const SecretMetadata* VariableCatalog::find(const Uuid& id) const {
    const auto found = std::find_if(secrets_.begin(), secrets_.end(), [&](const auto& s) { return s.id == id; });
    return found == secrets_.end() ? nullptr : &*found;
}

void VariableCatalog::planImport(std::string folderPath, std::string home,
                                 std::function<void(std::optional<DotEnvImportPlan>, std::string)> completion) {
    // Has to come before the generation is read. From 0, a first request gets 1 and a second 2;
    // the first one's answer then finds 1 against 2 and its completion is never called.
    discardPlanning();
    const auto generation = planGeneration_;
    planCancel_ = std::make_shared<Cancellation>();
    // The work holds its own share of the cancellation, which therefore outlives the reset in
    // discardPlanning.
    planning_.run<PlanAnswer>(
        fileWorkPool(),
        [folderPath = std::move(folderPath), home = std::move(home), cancel = planCancel_]() {
            ImportFolderWork::PlanAnswer worked = ImportFolderWork::plan(folderPath, home, cancel.get());
            return PlanAnswer{std::move(worked.plan), std::move(worked.failure)};
        },
        [this, generation, completion = std::move(completion)](PlanAnswer answer) {
            // The plan of a folder the user has since left must never reach the review:
            // confirming it would delete the files of a folder no longer on screen.
            if (generation != planGeneration_) return;
            completion(std::move(answer.plan), std::move(answer.failure));
        });
}

// Cancelling ends a wait that is still going on; the raised number also drops an answer that was
// already finished. Harmless when nothing is being planned.
void VariableCatalog::discardPlanning() {
    ++planGeneration_;
    if (planCancel_) planCancel_->cancel();
    planCancel_.reset();
}

}  // namespace hushwarden
