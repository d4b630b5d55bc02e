#pragma once

#include <cstdint>
#include <vector>

#include "core/activity/AuditChainHead.h"
#include "core/activity/AuditEvent.h"

// The rules of the 90-day window, as pure functions: which entries a retention keeps, how
// the kept ones are rebuilt for a new chain, and how an interrupted move is recognised.
// Nothing here touches a file, a key or the clock; the store applies these inside an
// authenticated unlock, the only moment it can read the entries.
namespace hushwarden {

// What a retention did. Never stored; compared for equality only.
enum class AuditRetentionStatus : std::uint8_t {
    current,                 // nothing had to be removed; the entries are unchanged
    applied,                 // a new chain with the kept entries replaced the old one
    deferredByClockAnomaly,  // an entry is dated well after now: nothing was removed
};

struct AuditRetentionPartition {
    std::vector<AuditEvent> events;  // what to keep, in log order
    bool changed = false;            // events differ from the input
    AuditRetentionStatus status = AuditRetentionStatus::current;
};

// Where a retention move stands, read from the head alone.
enum class AuditRetentionPhase : std::uint8_t {
    none,      // no move under way
    recorded,  // the head still names the old chain and records the move
    switched,  // the head names the new chain and still records the move
};

class AuditRetentionPolicy final {
public:
    AuditRetentionPolicy() = delete;

    static constexpr double windowMilliseconds = 7776000.0 * 1000.0;  // 90 days
    // A clock that went back (or an entry from a clock that ran ahead) must not make the
    // log drop entries that are in fact recent: beyond this, retention waits.
    static constexpr double clockToleranceMilliseconds = 300.0 * 1000.0;

    // Splits a history at now - 90 days. The first entry must be the one chain start;
    // entries of one operation stay or go together (an operation stays when any of its
    // entries is inside the window). When anything is dropped, or the history still
    // begins with an auditTrailStarted from before the window, the result is a new first
    // entry auditRetentionWindowStarted dated at the window start followed by the kept
    // entries under new entry ids and new (consistently mapped) operation ids: the new
    // chain shares no identifier with the one it replaces. auditLogIntegrityFailure for a
    // history without exactly one leading chain start, or a time that is not finite.
    [[nodiscard]] static AuditRetentionPartition partition(const std::vector<AuditEvent>& events, AuditTimestamp now);

    // Equal lists apart from entry ids, with operation ids that correspond one to one.
    [[nodiscard]] static bool matchesIgnoringIdentifiers(const std::vector<AuditEvent>& first,
                                                         const std::vector<AuditEvent>& second);

    // Whether newEvents is what a retention of oldEvents produced: the same partition,
    // run again at the time the new chain's first entry implies, matches it. Lets an
    // interrupted move be finished only when the new file really is the old history
    // trimmed, and not some other chain signed by the same key.
    [[nodiscard]] static bool isRetentionOf(const std::vector<AuditEvent>& oldEvents,
                                            const std::vector<AuditEvent>& newEvents);

    // auditLogIntegrityFailure for a pending move whose chain head is neither side of it.
    [[nodiscard]] static AuditRetentionPhase phase(const AuditAnchorContent& head);
};

}  // namespace hushwarden
