#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/ports/ExpirationNotificationCoordinating.h"
#include "app/ports/ReleaseNotificationCoordinating.h"
#include "app/services/UserNotificationCenter.h"
#include "core/model/MetadataRules.h"

namespace hushwarden {

// Posts the generic notice of a release made without a prompt. The notice names nothing:
// no variable, folder, count, terminal or value. Reports nothing: a refused permission or
// a failed post ends quietly. Used on the application's main thread.
class WhileUnlockedReleaseNotificationCoordinator final : public ReleaseNotificationCoordinating {
public:

    // uuid makes the identifier's tail; each notice has its own, so none replaces another.
    explicit WhileUnlockedReleaseNotificationCoordinator(UserNotificationCenter& center,
                                                         std::function<std::string()> uuid = nullptr);

    void requestAuthorizationIfNeeded() override;
    void notifyReleasePrepared() override;

private:
    UserNotificationCenter& center_;
    std::function<std::string()> uuid_;
};

// Keeps the pending expiration reminders in step with the list: every reconciliation
// removes the application's pending reminders and schedules the current plan afresh, in
// slots numbered from 0. Requests coalesce: while one reconciliation runs, only the newest
// request queued meanwhile runs next, asking for permission if any queued one did.
class SecretExpirationNotificationCoordinator final : public ExpirationNotificationCoordinating {
public:
    explicit SecretExpirationNotificationCoordinator(UserNotificationCenter& center);

    void scheduleReconciliation(std::span<const SecretMetadata> secrets, bool requestAuthorization,
                                std::uint64_t generation, Date now, const unicode::Calendar& calendar) override;

    // The request for one reminder in its slot: texts by the days left, delivered at the
    // trigger date rounded up to a whole second.
    [[nodiscard]] static UserNotificationRequest notificationRequest(const SecretExpirationReminder& reminder,
                                                                     std::size_t slot);

    [[nodiscard]] std::uint64_t latestAcceptedGeneration() const noexcept { return latestAcceptedGeneration_; }

private:
    struct Reconciliation {
        std::vector<SecretMetadata> secrets;
        bool requestAuthorization = false;
        Date now;
        unicode::Calendar calendar;
    };
    void reconcile(const Reconciliation& reconciliation);

    UserNotificationCenter& center_;
    std::optional<Reconciliation> pendingReconciliation_;
    bool isReconciling_ = false;
    std::uint64_t latestAcceptedGeneration_ = 0;
};

}  // namespace hushwarden
