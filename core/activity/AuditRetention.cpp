/*
 * Decides which entries outlive the window, rebuilds them as a new chain and recognises such a
 * rebuild later. partition works in a fixed order: refuse malformed input, defer on a doubtful
 * clock, choose what stays, and only then rebuild. isRetentionOf recovers the time of an earlier
 * run from the new chain's first entry, calls partition again and leaves the comparison to
 * matchesIgnoringIdentifiers, because the random ids differ on each run. phase stands apart and
 * looks only at the anchor head. No state is kept between calls.
 */
#include "core/activity/AuditRetention.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "core/activity/AuditFailure.h"

namespace hushwarden {

using audit_detail::failIntegrity;
using audit_detail::requireIntegrity;

namespace {

bool isChainStart(AuditEventKind kind) noexcept {
    return kind == AuditEventKind::auditTrailStarted || kind == AuditEventKind::auditRetentionWindowStarted;
}

}  // namespace

AuditRetentionPartition AuditRetentionPolicy::partition(const std::vector<AuditEvent>& events, AuditTimestamp now) {
    const double nowMs = now.millisecondsSince1970();
    requireIntegrity(std::isfinite(nowMs) && !events.empty() && isChainStart(events.front().kind()));
    // With the check above, a count of one puts the only chain start at index 0, which is why the
    // loops below begin at 1.
    requireIntegrity(std::count_if(events.begin(), events.end(),
                                   [](const AuditEvent& e) { return isChainStart(e.kind()); }) == 1);
    // Must come before the time comparisons: NaN compares false, so such an entry would raise no
    // clock anomaly, count as outside the window and could be dropped silently.
    requireIntegrity(std::all_of(events.begin(), events.end(), [](const AuditEvent& e) {
        return std::isfinite(e.timestamp().millisecondsSince1970());
    }));

    // An entry from the future means this clock cannot be trusted to say what is old.
    const bool clockAnomaly = std::any_of(events.begin(), events.end(), [&](const AuditEvent& e) {
        return e.timestamp().millisecondsSince1970() - nowMs > clockToleranceMilliseconds;
    });
    if (clockAnomaly) return {events, false, AuditRetentionStatus::deferredByClockAnomaly};

    const double windowStart = nowMs - windowMilliseconds;
    const auto inWindow = [&](const AuditEvent& e) { return e.timestamp().millisecondsSince1970() >= windowStart; };

    // The ids need a pass of their own because a later entry can save an earlier one: a start 91
    // days old stays when its finish is 89 days old.
    std::set<Uuid> retainedOperations;
    for (std::size_t i = 1; i < events.size(); ++i) {
        if (events[i].operationID() && inWindow(events[i])) retainedOperations.insert(*events[i].operationID());
    }
    std::vector<const AuditEvent*> kept;
    for (std::size_t i = 1; i < events.size(); ++i) {
        const AuditEvent& e = events[i];
        const bool keep = e.operationID() ? retainedOperations.contains(*e.operationID()) : inWindow(e);
        if (keep) kept.push_back(&e);
    }

    const AuditEvent& first = events.front();
    // A window start stays at any age. Judged by its date it would leave the window as soon as
    // time moved on, and later runs would rebuild the chain for nothing.
    const bool firstStays =
        first.kind() == AuditEventKind::auditRetentionWindowStarted || inWindow(first);
    if (kept.size() + 1 == events.size() && firstStays) return {events, false, AuditRetentionStatus::current};

    // Nothing of the old chain's identifiers survives, so the new chain cannot be
    // spliced with the old one, yet entries of one operation still belong together.
    AuditRetentionPartition result;
    result.changed = true;
    result.status = AuditRetentionStatus::applied;
    result.events.reserve(kept.size() + 1);
    // isRetentionOf adds the window length to this date to get the time of the run back, so the
    // two must change together.
    result.events.emplace_back(Uuid::random(), AuditTimestamp::fromMillisecondsSince1970(windowStart),
                               AuditEventKind::auditRetentionWindowStarted, std::nullopt, std::nullopt, std::nullopt);
    std::map<Uuid, Uuid> newOperationIds;
    for (const AuditEvent* e : kept) {
        std::optional<Uuid> operationID;
        if (e->operationID()) {
            // Only the first entry of an operation inserts and draws a random id; later ones find
            // that id and reuse it.
            const auto [entry, inserted] = newOperationIds.try_emplace(*e->operationID(), Uuid());
            if (inserted) entry->second = Uuid::random();
            operationID = entry->second;
        }
        // The constructor applies the consistency rule once more.
        result.events.emplace_back(Uuid::random(), e->timestamp(), e->kind(), e->itemCount(), operationID, e->detail());
    }
    return result;
}

bool AuditRetentionPolicy::matchesIgnoringIdentifiers(const std::vector<AuditEvent>& first,
                                                      const std::vector<AuditEvent>& second) {
    if (first.size() != second.size()) return false;
    std::map<Uuid, Uuid> forward;
    std::map<Uuid, Uuid> backward;
    for (std::size_t i = 0; i < first.size(); ++i) {
        const AuditEvent& a = first[i];
        const AuditEvent& b = second[i];
        if (a.timestamp() != b.timestamp() || a.kind() != b.kind() || a.itemCount() != b.itemCount() ||
            a.detail() != b.detail()) {
            return false;
        }
        if (a.operationID().has_value() != b.operationID().has_value()) return false;
        if (!a.operationID()) continue;
        // One to one in both directions: two operations merged into one id, or one split
        // into two, is a different history.
        const auto mappedForward = forward.try_emplace(*a.operationID(), *b.operationID()).first;
        // try_emplace leaves an existing pair alone, so each entry is held against the first
        // pairing seen. Ids A, B against X, X pass forward, but X already maps back to A, not B.
        const auto mappedBackward = backward.try_emplace(*b.operationID(), *a.operationID()).first;
        if (mappedForward->second != *b.operationID() || mappedBackward->second != *a.operationID()) return false;
    }
    return true;
}

bool AuditRetentionPolicy::isRetentionOf(const std::vector<AuditEvent>& oldEvents,
                                         const std::vector<AuditEvent>& newEvents) {
    if (newEvents.empty() || newEvents.front().kind() != AuditEventKind::auditRetentionWindowStarted) return false;
    // The new chain's first entry is dated at the window start of the run that built it.
    const AuditTimestamp then = AuditTimestamp::fromMillisecondsSince1970(
        newEvents.front().timestamp().millisecondsSince1970() + windowMilliseconds);
    const AuditRetentionPartition rerun = partition(oldEvents, then);
    // Without the test of changed, a history that needed no retention could match itself and pass
    // as a finished move.
    return rerun.changed && matchesIgnoringIdentifiers(rerun.events, newEvents);
}

AuditRetentionPhase AuditRetentionPolicy::phase(const AuditAnchorContent& head) {
    if (!head.pendingRetention) return AuditRetentionPhase::none;
    const AuditChainHead current = head.currentHead();
    if (current == head.pendingRetention->oldHead) return AuditRetentionPhase::recorded;
    if (current == head.pendingRetention->newHead) return AuditRetentionPhase::switched;
    failIntegrity();
}

}  // namespace hushwarden
