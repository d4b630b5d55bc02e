#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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
// Requests are made on the main thread.
class SecretExpirationNotificationCoordinator final : public ExpirationNotificationCoordinating {
public:
    struct OffMainThread {};
    static constexpr OffMainThread offMainThread{};

    // Reconciles on the calling thread, before scheduleReconciliation returns: for a center
    // that answers at once.
    explicit SecretExpirationNotificationCoordinator(UserNotificationCenter& center);
    // Reconciles on a thread of its own (through BackgroundWork), so the main thread never
    // waits for a center that may keep it waiting (the user's service manager); the center
    // is called from that thread only. A reconciliation under way when the coordinator
    // ends stops at its next call of the center.
    SecretExpirationNotificationCoordinator(UserNotificationCenter& center, OffMainThread);
    ~SecretExpirationNotificationCoordinator() override;

    void scheduleReconciliation(std::span<const SecretMetadata> secrets, bool requestAuthorization,
                                std::uint64_t generation, Date now, const unicode::Calendar& calendar) override;

    // From an accepted request until the last reconciliation it led to has ended.
    [[nodiscard]] bool isReconciling() const noexcept { return isReconciling_; }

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
    // Off the main thread: hands the pending request to the worker, or ends the loop.
    void reconcileNext();

    UserNotificationCenter& center_;
    std::optional<Reconciliation> pendingReconciliation_;
    bool isReconciling_ = false;
    std::uint64_t latestAcceptedGeneration_ = 0;
    std::atomic<bool> stopping_{false};
    struct Worker;
    // Last: its thread ends before the members it reads.
    std::unique_ptr<Worker> worker_;
};

}  // namespace hushwarden
