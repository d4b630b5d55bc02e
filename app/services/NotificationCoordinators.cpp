#include "app/services/NotificationCoordinators.h"

#include <cmath>
#include <exception>

#include "app/translations/Translatable.h"
#include "app/translations/Translate.h"
#include "app/work/BackgroundWork.h"
#include "app/work/SerialThreadExecutor.h"
#include "core/model/Uuid.h"
#include "core/store/SecretReleaseProtection.h"

namespace hushwarden {

namespace {

// The release notice's words are the release-protection rule's own. These marks put them
// in the translation template under the context the notice looks them up with; the
// assertions keep the marks and the rule one text.
//: Notification title: Hushwarden prepared protected variables for an approved shell while unlocked-mode release protection was active.
constexpr const char* releasePreparedTitle = translatable("Notifications", "Protected variable release prepared");
//: Notification sentence: Generic notice after a nonempty unlocked-mode shell response was prepared. Do not add variable names, paths, counts, terminal identity, or protected values.
constexpr const char* releasePreparedBody =
    translatable("Notifications",
                 "Hushwarden prepared protected variables for an approved shell without another prompt while this "
                 "computer was unlocked.");
static_assert(std::string_view(releasePreparedTitle) == WhileUnlockedReleaseNotificationPolicy::title);
static_assert(std::string_view(releasePreparedBody) == WhileUnlockedReleaseNotificationPolicy::body);

bool permitsAlerts(NotificationAuthorizationStatus status) noexcept {
    return status == NotificationAuthorizationStatus::authorized ||
           status == NotificationAuthorizationStatus::provisional ||
           status == NotificationAuthorizationStatus::ephemeral;
}

void askIgnoringAnswer(UserNotificationCenter& center) noexcept {
    try {
        (void)center.requestAuthorization();
    } catch (...) {
        // The answer is read again from the settings; an error means no permission.
    }
}

}  // namespace

WhileUnlockedReleaseNotificationCoordinator::WhileUnlockedReleaseNotificationCoordinator(
    UserNotificationCenter& center, std::function<std::string()> uuid)
    : center_(center), uuid_(uuid ? std::move(uuid) : [] { return Uuid::random().uuidString(); }) {}

void WhileUnlockedReleaseNotificationCoordinator::requestAuthorizationIfNeeded() {
    if (center_.authorizationStatus() != NotificationAuthorizationStatus::notDetermined) return;
    askIgnoringAnswer(center_);
}

void WhileUnlockedReleaseNotificationCoordinator::notifyReleasePrepared() {
    NotificationAuthorizationStatus status = center_.authorizationStatus();
    if (status == NotificationAuthorizationStatus::notDetermined) {
        askIgnoringAnswer(center_);
        status = center_.authorizationStatus();
    }
    if (!permitsAlerts(status)) return;
    try {
        center_.add({std::string(NotificationIdentifiers::releaseWhileUnlockedPrefix) + uuid_(),
                     translate("Notifications", std::string(WhileUnlockedReleaseNotificationPolicy::title).c_str()),
                     translate("Notifications", std::string(WhileUnlockedReleaseNotificationPolicy::body).c_str()),
                     true, std::nullopt});
    } catch (...) {
        // A notice that could not be posted is not retried.
    }
}

struct SecretExpirationNotificationCoordinator::Worker {
    // Results not yet applied are dropped before the thread is joined.
    ~Worker() { background.close(); }

    BackgroundWork background;
    SerialThreadExecutor thread;
};

SecretExpirationNotificationCoordinator::SecretExpirationNotificationCoordinator(UserNotificationCenter& center)
    : center_(center) {}

SecretExpirationNotificationCoordinator::SecretExpirationNotificationCoordinator(UserNotificationCenter& center,
                                                                                 OffMainThread)
    : center_(center), worker_(std::make_unique<Worker>()) {}

SecretExpirationNotificationCoordinator::~SecretExpirationNotificationCoordinator() {
    stopping_ = true;
    worker_.reset();
}

void SecretExpirationNotificationCoordinator::scheduleReconciliation(std::span<const SecretMetadata> secrets,
                                                                     bool requestAuthorization,
                                                                     std::uint64_t generation, Date now,
                                                                     const unicode::Calendar& calendar) {
    if (generation <= latestAcceptedGeneration_) return;
    latestAcceptedGeneration_ = generation;
    // A request that may ask for permission is never lost by coalescing.
    const bool mayAsk = requestAuthorization || (pendingReconciliation_ && pendingReconciliation_->requestAuthorization);
    pendingReconciliation_ = Reconciliation{{secrets.begin(), secrets.end()}, mayAsk, now, calendar};
    if (isReconciling_) return;

    isReconciling_ = true;
    if (worker_) return reconcileNext();
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{isReconciling_};
    while (pendingReconciliation_) {
        const Reconciliation next = std::move(*pendingReconciliation_);
        pendingReconciliation_.reset();
        reconcile(next);
    }
}

void SecretExpirationNotificationCoordinator::reconcileNext() {
    if (!pendingReconciliation_) {
        isReconciling_ = false;
        return;
    }
    auto next = std::make_shared<const Reconciliation>(std::move(*pendingReconciliation_));
    pendingReconciliation_.reset();
    worker_->background.run<bool>(
        worker_->thread,
        [this, next] {
            try {
                reconcile(*next);
            } catch (...) {
                // The desktop's thread went away under it: the application is ending.
            }
            return true;
        },
        [this](bool) { reconcileNext(); });
}

void SecretExpirationNotificationCoordinator::reconcile(const Reconciliation& reconciliation) {
    NotificationAuthorizationStatus status = center_.authorizationStatus();
    if (reconciliation.requestAuthorization && status == NotificationAuthorizationStatus::notDetermined) {
        askIgnoringAnswer(center_);
        status = center_.authorizationStatus();
    }

    if (stopping_) return;
    // Always, whatever the permission: a user who withdrew it is left with none pending.
    std::vector<std::string> stale;
    for (const UserNotificationRequest& pending : center_.pendingRequests()) {
        if (pending.identifier.starts_with(NotificationIdentifiers::expirationPrefix)) {
            stale.push_back(pending.identifier);
        }
    }
    if (stopping_) return;
    center_.removePendingRequests(stale);

    if (!permitsAlerts(status)) return;
    const std::vector<SecretExpirationReminder> plan =
        SecretExpirationPolicy::reminders(reconciliation.secrets, reconciliation.now, reconciliation.calendar);
    for (std::size_t slot = 0; slot < plan.size() && !stopping_; ++slot) {
        try {
            center_.add(notificationRequest(plan[slot], slot));
        } catch (...) {
            // The next reminder is added all the same.
        }
    }
}

UserNotificationRequest SecretExpirationNotificationCoordinator::notificationRequest(
    const SecretExpirationReminder& reminder, std::size_t slot) {
    UserNotificationRequest request;
    request.identifier = std::string(NotificationIdentifiers::expirationPrefix) + "slot." + std::to_string(slot);
    switch (reminder.daysBeforeExpiration) {
    case 0:
        request.title = translate("Notifications", "Protected variable reached its expiration");
        request.body = translate("Notifications",
                                 "Open Hushwarden to review it. Expiration reminders do not disable or delete the "
                                 "variable.");
        break;
    case 1:
        request.title = translate("Notifications", "Protected variable expires tomorrow");
        request.body = translate("Notifications", "Open Hushwarden to review the upcoming expiration.");
        break;
    default:
        request.title = translate("Notifications", "Protected variable expires soon");
        request.body = translate("Notifications",
                                 "A protected environment variable expires in %n days. Open Hushwarden to review it.",
                                 nullptr, reminder.daysBeforeExpiration);
        break;
    }
    request.playsDefaultSound = true;
    request.deliveryDate = Date::fromSecondsSince1970(std::ceil(reminder.triggerDate.secondsSince1970()));
    return request;
}

}  // namespace hushwarden
