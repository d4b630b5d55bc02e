/*
 * Turns audit events into the entries, groups and texts of the activity page. Events are filtered
 * to the kinds the page lists, the start of a finished operation is folded into its result, and
 * the resulting items are sorted and grouped by day, by category or not at all. Titles, summaries,
 * captions and detail sections are then built from an item's kind and its detail, which may come
 * from the start event. Locale, time zone and home directory come in through PageContext, so the
 * functions keep no state. Separate functions describe the locked, failed and empty states and the
 * verification strip.
 */
#include "app/pages/ActivityPresentation.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <QCoreApplication>
#include <QDateTime>

#include "core/model/VariableRecords.h"

namespace hushwarden {

namespace {

// The texts of this page, looked up under the "ActivityLogView" translation context.
struct ActivityPageText {
    // The context name must stay the same as the one in the QT_TRANSLATE_NOOP marks further down.
    // Those formats are translated through this tr(), which would otherwise not find their
    // translations.
    Q_DECLARE_TR_FUNCTIONS(ActivityLogView)
};

// The cast picks the qlonglong overload of QLocale::toString whatever type std::int64_t is on the
// platform. Digits and group separators follow the page's locale.
QString number(std::int64_t value, const PageContext& context) {
    return context.locale.toString(static_cast<qlonglong>(value));
}

using Kind = AuditEventKind;

}  // namespace

// ---------------------------------------------------------------------------------
// Choices

std::string_view rawValue(ActivityGrouping grouping) noexcept {
    // These texts are what the stored setting is compared with, so changing one makes settings
    // saved under the old text fall back to the default. The return after the switch only serves a
    // value outside the enumeration.
    switch (grouping) {
    case ActivityGrouping::date: return "date";
    case ActivityGrouping::type: return "type";
    case ActivityGrouping::none: return "none";
    }
    return "date";
}

std::string_view rawValue(ActivitySorting sorting) noexcept {
    switch (sorting) {
    case ActivitySorting::newestFirst: return "newestFirst";
    case ActivitySorting::oldestFirst: return "oldestFirst";
    }
    return "newestFirst";
}

QString title(ActivityGrouping grouping) {
    switch (grouping) {
    case ActivityGrouping::date: return ActivityPageText::tr("Date");
    case ActivityGrouping::type: return ActivityPageText::tr("Type");
    case ActivityGrouping::none: return ActivityPageText::tr("None");
    }
    return {};
}

QString title(ActivitySorting sorting) {
    switch (sorting) {
    case ActivitySorting::newestFirst: return ActivityPageText::tr("Newest First");
    case ActivitySorting::oldestFirst: return ActivityPageText::tr("Oldest First");
    }
    return {};
}

// Searches by comparing with rawValue, so both directions share one table of texts. The match is
// exact: "date" is found, "Date" is not. A new grouping must also be in allActivityGroupings, or
// its text is not recognised here.
std::optional<ActivityGrouping> activityGroupingFromRawValue(std::string_view text) noexcept {
    for (ActivityGrouping grouping : allActivityGroupings) {
        if (rawValue(grouping) == text) return grouping;
    }
    return std::nullopt;
}

std::optional<ActivitySorting> activitySortingFromRawValue(std::string_view text) noexcept {
    for (ActivitySorting sorting : allActivitySortings) {
        if (rawValue(sorting) == text) return sorting;
    }
    return std::nullopt;
}

// Nothing stored and a stored text that is not recognised both end at grouping by date, so a
// damaged setting never reaches the page as an error.
ActivityGrouping storedActivityGrouping(const std::optional<std::string>& stored) noexcept {
    return stored ? activityGroupingFromRawValue(*stored).value_or(ActivityGrouping::date) : ActivityGrouping::date;
}

ActivitySorting storedActivitySorting(const std::optional<std::string>& stored) noexcept {
    return stored ? activitySortingFromRawValue(*stored).value_or(ActivitySorting::newestFirst)
                  : ActivitySorting::newestFirst;
}

// The kinds without a category are the same five that isListedActivityKind turns away. Keep the
// two in step: displayGroups drops an item without a category when it groups by type, though the
// item would still show under the other groupings.
std::optional<ActivityCategory> activityCategory(AuditEventKind kind) noexcept {
    switch (kind) {
    case Kind::environmentReleasePrepared: return ActivityCategory::environmentRelease;
    case Kind::secretAddStarted:
    case Kind::secretAddSucceeded:
    case Kind::secretAddFailed:
    case Kind::secretReplaceStarted:
    case Kind::secretReplaceSucceeded:
    case Kind::secretReplaceFailed:
    case Kind::secretDeleteStarted:
    case Kind::secretDeleteSucceeded:
    case Kind::secretDeleteFailed:
    case Kind::secretValueRevealed: return ActivityCategory::variables;
    case Kind::terminalChangeStarted:
    case Kind::terminalChangeSucceeded:
    case Kind::terminalChangeFailed: return ActivityCategory::terminalApprovals;
    case Kind::releaseProtectionChangeStarted:
    case Kind::releaseProtectionChangeSucceeded:
    case Kind::releaseProtectionChangeFailed: return ActivityCategory::releaseProtection;
    case Kind::auditTrailStarted:
    case Kind::auditRetentionWindowStarted:
    case Kind::shellInstallStarted:
    case Kind::shellInstallSucceeded:
    case Kind::shellInstallFailed: return std::nullopt;
    }
    return std::nullopt;
}

QString title(ActivityCategory category) {
    switch (category) {
    case ActivityCategory::environmentRelease: return ActivityPageText::tr("Environment releases");
    case ActivityCategory::variables: return ActivityPageText::tr("Variables");
    case ActivityCategory::terminalApprovals: return ActivityPageText::tr("Terminal approvals");
    case ActivityCategory::releaseProtection: return ActivityPageText::tr("Release protection");
    }
    return {};
}

std::string_view systemImage(ActivityCategory category) noexcept {
    switch (category) {
    case ActivityCategory::environmentRelease: return "terminal.fill";
    case ActivityCategory::variables: return "key.fill";
    case ActivityCategory::terminalApprovals: return "macwindow";
    case ActivityCategory::releaseProtection: return "checkmark.shield";
    }
    return "";
}

// Forms the end of a group's id, as in "type:variables". It is kept apart from title() because the
// id must not change with the language of the page.
std::string_view groupIdSuffix(ActivityCategory category) noexcept {
    switch (category) {
    case ActivityCategory::environmentRelease: return "environmentRelease";
    case ActivityCategory::variables: return "variables";
    case ActivityCategory::terminalApprovals: return "terminalApprovals";
    case ActivityCategory::releaseProtection: return "releaseProtection";
    }
    return "";
}

// ---------------------------------------------------------------------------------
// Entries

bool isListedActivityKind(AuditEventKind kind) noexcept {
    // The default lists a kind that is not named here, so a kind added later appears on the page
    // at once. It then also needs a case in activityCategory and in activityTitle, or it has no
    // type group and an empty title.
    switch (kind) {
    case Kind::auditTrailStarted:
    case Kind::auditRetentionWindowStarted:
    case Kind::shellInstallStarted:
    case Kind::shellInstallSucceeded:
    case Kind::shellInstallFailed: return false;
    default: return true;
    }
}

// Returns pointers into the given vector, in its order, without copying events. The caller must
// keep that vector alive and unchanged for as long as the pointers are used.
std::vector<const AuditEvent*> listedActivityEvents(const std::vector<AuditEvent>& events) {
    std::vector<const AuditEvent*> listed;
    listed.reserve(events.size());
    for (const AuditEvent& event : events) {
        if (isListedActivityKind(event.kind())) listed.push_back(&event);
    }
    return listed;
}

// Shows each operation once where it can. Example: a secretAddStarted with a detail and a
// secretAddSucceeded without one share an operation ID; the start is left out and the success is
// listed with the start's detail. A start whose operation has no other event yet stays in the list
// as work in progress.
std::vector<ActivityItem> makeActivityItems(const std::vector<const AuditEvent*>& listed) {
    std::unordered_map<Uuid, const AuditEvent*> starts;
    std::unordered_set<Uuid> finished;
    starts.reserve(listed.size());
    finished.reserve(listed.size());
    // A full first pass is needed before any item is made, because the result may come before its
    // start, as it does in a list with the newest events first. Deciding in one pass would then
    // depend on the order of the input.
    for (const AuditEvent* event : listed) {
        // Events without an operation ID cannot be paired. They are skipped here and still get
        // their own item in the second pass.
        if (!event->operationID()) continue;
        if (isInProgress(event->kind())) {
            // The log never writes two starts for one operation; should a history hold
            // two, the first lends its detail and the list still shows.
            starts.emplace(*event->operationID(), event);
        } else {
            // Any event of the operation that is not in progress counts as its end, success and
            // failure alike.
            finished.insert(*event->operationID());
        }
    }
    std::vector<ActivityItem> items;
    items.reserve(listed.size());
    for (const AuditEvent* event : listed) {
        const std::optional<Uuid>& operation = event->operationID();
        if (operation && isInProgress(event->kind()) && finished.contains(*operation)) continue;
        const AuditEventDetail* detail = event->detail() ? &*event->detail() : nullptr;
        // An event's own detail wins; only an event without one borrows from the start of its
        // operation. If the start has none either, the pointer stays null and the summary falls
        // back to the plain title for the kind.
        if (!detail && operation) {
            const auto start = starts.find(*operation);
            if (start != starts.end() && start->second->detail()) detail = &*start->second->detail();
        }
        items.emplace_back(*event, detail);
    }
    return items;
}

std::vector<ActivityItem> activityItems(const std::vector<AuditEvent>& events) {
    return makeActivityItems(listedActivityEvents(events));
}

// Gives std::sort a fixed order even for entries with equal times, which it could otherwise leave
// in any order. The tie-break by ID bytes goes upwards for both sortings, so switching from newest
// to oldest first does not reverse entries that share a timestamp.
bool activityEntryPrecedes(const ActivityItem& a, const ActivityItem& b, ActivitySorting sorting) noexcept {
    const double ta = a.event().timestamp().millisecondsSince1970();
    const double tb = b.event().timestamp().millisecondsSince1970();
    if (ta != tb) return sorting == ActivitySorting::newestFirst ? ta > tb : ta < tb;
    // The canonical text is upper-case hexadecimal with hyphens at fixed places, so
    // comparing it is comparing the bytes in order.
    return a.id().bytes() < b.id().bytes();
}

namespace {

// "date:" and the day's start in seconds since 2001 as the shortest decimal text,
// which for whole seconds ends in ".0".
std::string dateGroupId(qint64 dayStartMsSince1970) {
    // Example: a day that starts at 2001-01-02 00:00 UTC lies 86400 seconds after the start of
    // 2001 and gives "date:86400.0". Days before 2001 give a negative number.
    const double seconds = static_cast<double>(dayStartMsSince1970) / 1000.0 - Date::secondsFrom1970To2001;
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds, std::chars_format::fixed);
    // std::to_chars writes no terminating zero, so the text has to end at result.ptr and not at
    // the end of the buffer.
    std::string text(buffer.data(), result.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return "date:" + text;
}

qint64 millisecondsOf(const ActivityItem& item) {
    // Rounds down rather than towards zero, which matters before 1970: -0.5 becomes -1 and stays
    // in the last day of 1969 in UTC. A plain cast would make it 0 and move the entry into the
    // next day.
    return static_cast<qint64>(std::floor(item.event().timestamp().millisecondsSince1970()));
}

}  // namespace

std::vector<ActivityDisplayGroup> displayGroups(const std::vector<ActivityItem>& items, ActivityGrouping grouping,
                                                ActivitySorting sorting, const PageContext& context) {
    // Sorts a copy, so the caller's items keep their order. Grouping comes after sorting, and each
    // branch below relies on that to have its groups sorted inside without sorting again.
    std::vector<ActivityItem> ordered = items;
    std::sort(ordered.begin(), ordered.end(),
              [sorting](const ActivityItem& a, const ActivityItem& b) { return activityEntryPrecedes(a, b, sorting); });

    std::vector<ActivityDisplayGroup> groups;
    switch (grouping) {
    case ActivityGrouping::none:
        // Always makes one group here, even from an empty list, and gives it no title or symbol.
        // The other two groupings return no groups at all when there are no items.
        groups.push_back(ActivityDisplayGroup{"none", std::nullopt, std::nullopt, std::move(ordered)});
        break;
    case ActivityGrouping::type: {
        constexpr std::array<ActivityCategory, 4> order{ActivityCategory::environmentRelease, ActivityCategory::variables,
                                                        ActivityCategory::terminalApprovals,
                                                        ActivityCategory::releaseProtection};
        // The bucket index is the numeric value of the category, so the four categories must keep
        // the values 0 to 3. The order in which groups appear comes from the list above and does
        // not depend on those values.
        std::array<std::vector<ActivityItem>, 4> buckets;
        for (const ActivityItem& item : ordered) {
            if (const auto category = activityCategory(item.event().kind())) {
                buckets[static_cast<std::size_t>(*category)].push_back(item);
            }
        }
        for (ActivityCategory category : order) {
            auto& bucket = buckets[static_cast<std::size_t>(category)];
            // A category without entries gets no heading.
            if (bucket.empty()) continue;
            groups.push_back(ActivityDisplayGroup{"type:" + std::string(groupIdSuffix(category)), title(category),
                                                  std::string(systemImage(category)), std::move(bucket)});
        }
        break;
    }
    case ActivityGrouping::date: {
        // Entries are already in order, so each day is one run; the day's bounds are
        // asked of the zone once per run, not once per entry.
        qint64 dayStart = 0;
        // The current day covers the times from dayStart up to, but not including, nextDayStart.
        qint64 nextDayStart = 0;
        bool haveDay = false;
        for (const ActivityItem& item : ordered) {
            const qint64 ms = millisecondsOf(item);
            // With the newest first a new day shows as a time before dayStart, with the oldest
            // first as a time at or after nextDayStart, so both tests are needed. Example in UTC:
            // 90000000 opens 2 January 1970 with the bounds 86400000 and 172800000; a following
            // 86399999 lies below the lower bound and opens 1 January.
            if (!haveDay || ms < dayStart || ms >= nextDayStart) {
                const QDate day = QDateTime::fromMSecsSinceEpoch(ms, context.zone).date();
                dayStart = day.startOfDay(context.zone).toMSecsSinceEpoch();
                // The next midnight is asked of the zone instead of adding 24 hours, because a day
                // on which the clocks change can last 23 or 25 hours. A fixed length would put
                // entries near midnight under the wrong day.
                nextDayStart = day.addDays(1).startOfDay(context.zone).toMSecsSinceEpoch();
                haveDay = true;
                groups.push_back(ActivityDisplayGroup{dateGroupId(dayStart),
                                                      context.locale.toString(day, QLocale::LongFormat),
                                                      std::string("calendar"),
                                                      {}});
            }
            // The last group is the one for the current run, because a new day has just added its
            // group above.
            groups.back().items.push_back(item);
        }
        break;
    }
    }
    return groups;
}

// The result points into items and is no longer valid once that vector is changed or destroyed.
// Null means either that nothing is selected or that the selected ID is no longer in the list, so
// a stale selection needs no clearing first.
const ActivityItem* selectedActivityItem(const std::vector<ActivityItem>& items,
                                         const std::optional<Uuid>& selectedId) noexcept {
    if (!selectedId) return nullptr;
    for (const ActivityItem& item : items) {
        if (item.id() == *selectedId) return &item;
    }
    return nullptr;
}

// Choosing the selected row again clears the selection, and choosing another row replaces it, so
// at most one row is selected.
std::optional<Uuid> toggledActivitySelection(const std::optional<Uuid>& selectedId, const Uuid& row) noexcept {
    if (selectedId && *selectedId == row) return std::nullopt;
    return row;
}

// ---------------------------------------------------------------------------------
// Texts

QString activityTitle(AuditEventKind kind) {
    // Besides naming the event, this is the fallback for the summaries below when there is no
    // detail or no format for the kind. The shell install kinds give an empty text;
    // isListedActivityKind keeps them off the page.
    switch (kind) {
    case Kind::auditTrailStarted: return ActivityPageText::tr("Encrypted activity history started");
    case Kind::auditRetentionWindowStarted: return ActivityPageText::tr("90-day activity window started");
    case Kind::secretAddStarted: return ActivityPageText::tr("Add protected variable started");
    case Kind::secretAddSucceeded: return ActivityPageText::tr("Protected variable added");
    case Kind::secretAddFailed: return ActivityPageText::tr("Add protected variable failed");
    case Kind::secretReplaceStarted: return ActivityPageText::tr("Replace protected variable started");
    case Kind::secretReplaceSucceeded: return ActivityPageText::tr("Protected variable replaced");
    case Kind::secretReplaceFailed: return ActivityPageText::tr("Replace protected variable failed");
    case Kind::secretDeleteStarted: return ActivityPageText::tr("Delete protected variable started");
    case Kind::secretDeleteSucceeded: return ActivityPageText::tr("Protected variable deleted");
    case Kind::secretDeleteFailed: return ActivityPageText::tr("Delete protected variable failed");
    case Kind::terminalChangeStarted: return ActivityPageText::tr("Terminal approval change started");
    case Kind::terminalChangeSucceeded: return ActivityPageText::tr("Terminal approval changed");
    case Kind::terminalChangeFailed: return ActivityPageText::tr("Terminal approval change failed");
    case Kind::releaseProtectionChangeStarted: return ActivityPageText::tr("Release protection change started");
    case Kind::releaseProtectionChangeSucceeded: return ActivityPageText::tr("Release protection changed");
    case Kind::releaseProtectionChangeFailed: return ActivityPageText::tr("Release protection change failed");
    case Kind::shellInstallStarted:
    case Kind::shellInstallSucceeded:
    case Kind::shellInstallFailed: return QString();
    case Kind::environmentReleasePrepared: return ActivityPageText::tr("Protected environment release prepared");
    case Kind::secretValueRevealed: return ActivityPageText::tr("Protected variable value viewed");
    }
    return QString();
}

namespace {
// Reduces the many kinds to the phase that symbol and tint depend on. Kinds not named in the
// switch, such as secretValueRevealed, become other, which both callers show like a success.
enum class Family { start, failure, success, other };
Family family(AuditEventKind kind) noexcept {
    switch (kind) {
    case Kind::secretAddStarted:
    case Kind::secretReplaceStarted:
    case Kind::secretDeleteStarted:
    case Kind::terminalChangeStarted:
    case Kind::releaseProtectionChangeStarted:
    case Kind::shellInstallStarted: return Family::start;
    case Kind::secretAddFailed:
    case Kind::secretReplaceFailed:
    case Kind::secretDeleteFailed:
    case Kind::terminalChangeFailed:
    case Kind::releaseProtectionChangeFailed:
    case Kind::shellInstallFailed: return Family::failure;
    case Kind::secretAddSucceeded:
    case Kind::secretReplaceSucceeded:
    case Kind::secretDeleteSucceeded:
    case Kind::terminalChangeSucceeded:
    case Kind::shellInstallSucceeded: return Family::success;
    default: return Family::other;
    }
}
}  // namespace

std::string_view statusSymbol(AuditEventKind kind) noexcept {
    // Kinds with a symbol of their own are settled first, and the rest take the symbol of their
    // family. A new case here changes only the symbol, because statusTint looks at the family
    // alone.
    switch (kind) {
    case Kind::auditTrailStarted:
    case Kind::releaseProtectionChangeSucceeded: return "checkmark.shield.fill";
    case Kind::auditRetentionWindowStarted: return "clock.arrow.circlepath";
    case Kind::environmentReleasePrepared: return "terminal.fill";
    case Kind::secretValueRevealed: return "eye.fill";
    default: break;
    }
    switch (family(kind)) {
    case Family::start: return "ellipsis.circle.fill";
    case Family::failure: return "xmark.circle.fill";
    case Family::success:
    case Family::other: return "checkmark.circle.fill";
    }
    return "checkmark.circle.fill";
}

ActivityTint statusTint(AuditEventKind kind) noexcept {
    switch (family(kind)) {
    case Family::start: return ActivityTint::orange;
    case Family::failure: return ActivityTint::red;
    default: return ActivityTint::green;
    }
}

// A single folder is shown by its path, while several are only counted, as in "3 exact folders",
// to keep the summary to one line. The detail panel lists the paths in that case.
QString availabilityText(const AuditAccessScope& scope, const PageContext& context) {
    if (scope.isGlobal()) return ActivityPageText::tr("Global");
    if (scope.paths().size() == 1) {
        return verbatim(UserPathPresentation::abbreviatedPath(scope.paths().front(), context.homeDirectory));
    }
    return ActivityPageText::tr("%1 exact folders").arg(number(static_cast<std::int64_t>(scope.paths().size()), context));
}

QString authorityText(const AuditTerminalAuthority& authority) {
    if (authority.isPlatform()) return ActivityPageText::tr("System");
    // Relies on an authority that is not the platform having a team identifier, because the
    // optional is read without a test.
    return ActivityPageText::tr("Team %1").arg(verbatim(*authority.teamIdentifier()));
}

QString releaseProtectionTitle(AuditReleaseProtectionLevel level) {
    switch (level) {
    case AuditReleaseProtectionLevel::whileUnlocked: return ActivityPageText::tr("While computer is unlocked");
    case AuditReleaseProtectionLevel::requireConfirmation: return ActivityPageText::tr("Confirm each release");
    }
    return {};
}

// The singular is a text of its own, and every other count takes the plural, so 0 gives "0
// variables".
QString variableCountText(std::int64_t count, const PageContext& context) {
    if (count == 1) return ActivityPageText::tr("1 variable");
    return ActivityPageText::tr("%1 variables").arg(number(count, context));
}

namespace {

// Chooses the format by phase first and then by action; the last arm of each choice takes whatever
// is not added, enabled or disabled. QT_TRANSLATE_NOOP only marks a text for the translation tools
// and returns it unchanged, so the actual translation happens in the tr(format) call at the end.
QString terminalSummary(AuditEventKind kind, const AuditTerminalDetail& terminal) {
    const char* format = nullptr;
    const AuditTerminalAction action = terminal.action();
    using A = AuditTerminalAction;
    if (kind == Kind::terminalChangeStarted) {
        format = action == A::added     ? QT_TRANSLATE_NOOP("ActivityLogView", "Adding terminal: %1 (%2)")
                 : action == A::enabled ? QT_TRANSLATE_NOOP("ActivityLogView", "Enabling terminal: %1 (%2)")
                 : action == A::disabled ? QT_TRANSLATE_NOOP("ActivityLogView", "Disabling terminal: %1 (%2)")
                                          : QT_TRANSLATE_NOOP("ActivityLogView", "Removing terminal: %1 (%2)");
    } else if (kind == Kind::terminalChangeSucceeded) {
        format = action == A::added     ? QT_TRANSLATE_NOOP("ActivityLogView", "Terminal added: %1 (%2)")
                 : action == A::enabled ? QT_TRANSLATE_NOOP("ActivityLogView", "Terminal enabled: %1 (%2)")
                 : action == A::disabled ? QT_TRANSLATE_NOOP("ActivityLogView", "Terminal disabled: %1 (%2)")
                                          : QT_TRANSLATE_NOOP("ActivityLogView", "Terminal removed: %1 (%2)");
    } else if (kind == Kind::terminalChangeFailed) {
        format = action == A::added     ? QT_TRANSLATE_NOOP("ActivityLogView", "Couldn’t add terminal: %1 (%2)")
                 : action == A::enabled ? QT_TRANSLATE_NOOP("ActivityLogView", "Couldn’t enable terminal: %1 (%2)")
                 : action == A::disabled ? QT_TRANSLATE_NOOP("ActivityLogView", "Couldn’t disable terminal: %1 (%2)")
                                          : QT_TRANSLATE_NOOP("ActivityLogView", "Couldn’t remove terminal: %1 (%2)");
    }
    // Reached without a format when a terminal detail belongs to a kind that is not one of the
    // three terminal changes.
    if (!format) return activityTitle(kind);
    // One arg() call for both: a name holding "%2" must not be filled in again.
    return ActivityPageText::tr(format).arg(verbatim(terminal.displayName()), authorityText(terminal.authority()));
}

// The formats take the variable name as %1 and the availability as %2, and translations must keep
// both. Null tells variablesSummary to use the plain title.
const char* singleVariableFormat(AuditEventKind kind) {
    switch (kind) {
    case Kind::secretAddStarted: return QT_TRANSLATE_NOOP("ActivityLogView", "Adding variable: %1 — %2");
    case Kind::secretAddSucceeded: return QT_TRANSLATE_NOOP("ActivityLogView", "Variable added: %1 — %2");
    case Kind::secretAddFailed: return QT_TRANSLATE_NOOP("ActivityLogView", "Couldn’t add variable: %1 — %2");
    case Kind::secretReplaceStarted: return QT_TRANSLATE_NOOP("ActivityLogView", "Updating variable: %1 — %2");
    case Kind::secretReplaceSucceeded: return QT_TRANSLATE_NOOP("ActivityLogView", "Variable updated: %1 — %2");
    case Kind::secretReplaceFailed: return QT_TRANSLATE_NOOP("ActivityLogView", "Couldn’t update variable: %1 — %2");
    case Kind::secretDeleteStarted: return QT_TRANSLATE_NOOP("ActivityLogView", "Deleting variable: %1 — %2");
    case Kind::secretDeleteSucceeded: return QT_TRANSLATE_NOOP("ActivityLogView", "Variable deleted: %1 — %2");
    case Kind::secretDeleteFailed: return QT_TRANSLATE_NOOP("ActivityLogView", "Couldn’t delete variable: %1 — %2");
    default: return nullptr;
    }
}

// Only adding has wording for several variables. A replace or delete event with two names gets
// null here and so shows its plain title, for example "Protected variable replaced".
const char* pluralVariableFormat(AuditEventKind kind) {
    switch (kind) {
    case Kind::secretAddStarted: return QT_TRANSLATE_NOOP("ActivityLogView", "Adding %1 variables — %2");
    case Kind::secretAddSucceeded: return QT_TRANSLATE_NOOP("ActivityLogView", "%1 variables added — %2");
    case Kind::secretAddFailed: return QT_TRANSLATE_NOOP("ActivityLogView", "Couldn’t add %1 variables — %2");
    default: return nullptr;
    }
}

QString variablesSummary(AuditEventKind kind, const AuditVariableGroup& group, const PageContext& context) {
    const QString availability = availabilityText(group.scope(), context);
    // Released and viewed events are handled before the names are counted, because their wording
    // does not depend on the count. A release names only the availability, and its variables are
    // left to the detail panel.
    if (kind == Kind::environmentReleasePrepared) return ActivityPageText::tr("Variables released: %1").arg(availability);
    if (kind == Kind::secretValueRevealed) {
        return ActivityPageText::tr("Value viewed: %1 — %2").arg(verbatim(group.names().front()), availability);
    }
    if (group.names().size() == 1) {
        const char* format = singleVariableFormat(kind);
        return format ? ActivityPageText::tr(format).arg(verbatim(group.names().front()), availability) : activityTitle(kind);
    }
    // Example: a secretAddSucceeded with three names and global scope gives "3 variables added —
    // Global". The names themselves appear only in the detail panel.
    const char* format = pluralVariableFormat(kind);
    return format ? ActivityPageText::tr(format).arg(number(static_cast<std::int64_t>(group.names().size()), context), availability)
                  : activityTitle(kind);
}

}  // namespace

// The kind comes from the item's own event, while the detail may be the start's. A failed add
// without a detail of its own can therefore still name the variable it could not add.
QString activitySummary(const ActivityItem& item, const PageContext& context) {
    const AuditEventKind kind = item.event().kind();
    const AuditEventDetail* detail = item.detail();
    if (!detail) return activityTitle(kind);
    if (const auto* change = detail->releaseProtection()) {
        //: Format: Release protection change. The first placeholder is the previous option and the second is the new option.
        return ActivityPageText::tr("Release protection: %1 → %2")
            .arg(releaseProtectionTitle(change->from()), releaseProtectionTitle(change->to()));
    }
    if (const auto* terminal = detail->terminal()) return terminalSummary(kind, *terminal);
    if (const auto* group = detail->variableGroup()) return variablesSummary(kind, *group, context);
    return activityTitle(kind);
}

QString activityVerificationText(AuditRetentionStatus status, Date verifiedAt, const PageContext& context) {
    const QString time = standardTimeText(verifiedAt, context);
    // Only this status changes the sentence. Every other status is reported as a normally verified
    // chain.
    if (status == AuditRetentionStatus::deferredByClockAnomaly) {
        return ActivityPageText::tr("Chain verified at %1, but a future timestamp paused 90-day cleanup").arg(time);
    }
    return ActivityPageText::tr("Current retained chain verified at %1").arg(time);
}

QString activityCaption(const ActivityItem& item, const PageContext& context) {
    const QString time = abbreviatedDateTimeText(item.event().timestamp().date(), context);
    // Tests whether a count is present and not whether it is above zero, so a recorded count of 0
    // still appears in front of the time. Events without a count show the time alone.
    if (const auto& count = item.event().itemCount()) {
        return variableCountText(*count, context) + QStringLiteral(" ") + ActivityPageText::tr("•") + QStringLiteral(" ") + time;
    }
    return time;
}

std::string activityRowIdentifier(const Uuid& id) { return "hushwarden.activity.row." + id.uuidString(); }

// ---------------------------------------------------------------------------------
// Detail panel

QString ActivityDetailSection::accessibleLabel() const {
    // The count is read out only when it tells more than the title: three variables give
    // "Variables, 3", while a single line gives just "Variables".
    if (lines.size() == 1) return title;
    return title + QStringLiteral(", ") + QString::number(lines.size());
}

std::string ActivityDetailSection::lineIdentifier(std::size_t position) const {
    // Example: position 0 of the variables section gives
    // "hushwarden.activity-detail.variables.value.0". The position is used as passed in, so an
    // identifier belongs to a place in the list and not to a value.
    return identifier + ".value." + std::to_string(position);
}

// Asks the detail for its content in the same order as activitySummary, so panel and row describe
// the same thing. An item without a detail gets no sections. The identifiers are fixed texts and
// stay the same in every language.
std::vector<ActivityDetailSection> activityDetailSections(const ActivityItem& item, const PageContext& context) {
    std::vector<ActivityDetailSection> sections;
    const AuditEventDetail* detail = item.detail();
    if (!detail) return sections;
    if (const auto* change = detail->releaseProtection()) {
        sections.push_back({ActivityPageText::tr("Release protection"),
                            {
                                //: Format: Previous release protection option. The placeholder is the option title.
                                ActivityPageText::tr("Before: %1").arg(releaseProtectionTitle(change->from())),
                                //: Format: New release protection option. The placeholder is the option title.
                                ActivityPageText::tr("After: %1").arg(releaseProtectionTitle(change->to())),
                            },
                            false,
                            "hushwarden.activity-detail.release-protection"});
    } else if (const auto* terminal = detail->terminal()) {
        sections.push_back({ActivityPageText::tr("Terminal approvals"),
                            {verbatim(terminal->displayName()), authorityText(terminal->authority())},
                            true,
                            "hushwarden.activity-detail.terminal"});
    } else if (const auto* group = detail->variableGroup()) {
        ActivityDetailSection names{ActivityPageText::tr("Variables"), {}, true, "hushwarden.activity-detail.variables"};
        for (const std::string& name : group->names()) names.lines.push_back(verbatim(name));
        sections.push_back(std::move(names));
        sections.push_back({ActivityPageText::tr("Availability"),
                            {availabilityText(group->scope(), context)},
                            true,
                            "hushwarden.activity-detail.availability"});
        // Needed only from two folders on, because availabilityText already shows a single path
        // and gives just the number for several.
        if (group->scope().paths().size() >= 2) {
            ActivityDetailSection folders{ActivityPageText::tr("Exact folders"), {}, true, "hushwarden.activity-detail.folders"};
            for (const std::string& path : group->scope().paths()) {
                folders.lines.push_back(verbatim(UserPathPresentation::abbreviatedPath(path, context.homeDirectory)));
            }
            sections.push_back(std::move(folders));
        }
    }
    return sections;
}

// ---------------------------------------------------------------------------------
// States

std::optional<ActivityStatePanel> activityStatePanel(const ActivityPageState& state) {
    using K = ActivityPageState::Kind;
    const QString message = modelText(state.message);
    // Must come before the switch, which would otherwise give a failure its Retry button and
    // replace the sentence with the general message. Locked and authentication failure states pass
    // by here even when the sentence is set.
    if (state.openDataFolderSentence && (state.kind == K::failure || state.kind == K::unavailable)) {
        // The history is not opened through a folder others may change, which is no sign of
        // tampering: the folder and the command instead, and no Retry that reads it again.
        ActivityStatePanel panel{ActivityPageText::tr("Encrypted activity unavailable"), "lock.slash", StateTone::warning,
                                 modelText(*state.openDataFolderSentence), std::nullopt, "", false, false,
                                 "hushwarden.activity.unavailable"};
        panel.selectableDescription = true;
        return panel;
    }
    switch (state.kind) {
    // This text is fixed and does not use state.message, unlike the panels for the three problem
    // states below.
    case K::locked:
        return ActivityStatePanel{
            ActivityPageText::tr("Encrypted activity is locked"), "lock.fill", StateTone::accent,
            ActivityPageText::tr("Activity uses a rolling 90-day window. Older encrypted entries are removed only after you unlock and "
               "the complete history verifies; until then, older ciphertext may remain on this computer."),
            ActivityPageText::tr("Unlock Activity"), "hushwarden.activity.unlock", false, true, "hushwarden.activity.locked"};
    case K::unavailable:
        return ActivityStatePanel{ActivityPageText::tr("Encrypted activity unavailable"), "lock.slash", StateTone::warning, message,
                                  std::nullopt, "", false, false, "hushwarden.activity.unavailable", true};
    // Unlike the unavailable state, a failed verification offers an action, so the history can be
    // read and checked again.
    case K::failure:
        return ActivityStatePanel{ActivityPageText::tr("History could not be verified"), "exclamationmark.shield.fill",
                                  StateTone::warning, message, ActivityPageText::tr("Retry"), "hushwarden.activity.failure.retry",
                                  true, false, "hushwarden.activity.failure", true};
    case K::authenticationFailure:
        return ActivityStatePanel{ActivityPageText::tr("Authentication unavailable"), "person.badge.key.fill", StateTone::warning,
                                  message, ActivityPageText::tr("Try Again"), "hushwarden.activity.authentication-failure.retry",
                                  false, false, "hushwarden.activity.authentication-failure", true};
    // No panel is a normal answer here and not an error: these two states are shown by other
    // means, such as activityUnlockingText while unlocking.
    case K::unlocked:
    case K::unlocking: return std::nullopt;
    }
    return std::nullopt;
}

QString activityUnlockingText() { return ActivityPageText::tr("Authenticating, verifying, and applying the 90-day retention window…"); }

// Belongs to no page state, so activityStatePanel never returns it; the caller has to decide when
// the list is empty. It has neither an action nor an identifier.
ActivityStatePanel activityEmptyPanel() {
    return ActivityStatePanel{ActivityPageText::tr("No activity in the last 90 days"), "list.bullet.rectangle", StateTone::neutral,
                              ActivityPageText::tr("Activity will appear after protected operations occur."), std::nullopt, "", false,
                              false, ""};
}

ActivityVerificationStrip activityVerificationStrip(AuditRetentionStatus status, Date verifiedAt,
                                                    const PageContext& context) {
    // One flag sets the symbol and the closing line, while activityVerificationText tests the same
    // status itself. Change both tests together, or the strip could show a warning symbol beside a
    // sentence that reports no problem.
    const bool warning = status == AuditRetentionStatus::deferredByClockAnomaly;
    return ActivityVerificationStrip{
        warning, warning ? "exclamationmark.triangle.fill" : "checkmark.seal.fill",
        activityVerificationText(status, verifiedAt, context),
        warning ? ActivityPageText::tr("Cleanup paused • Names and scopes stay encrypted • Values are never recorded")
                : ActivityPageText::tr("Current 90-day window • Names and scopes stay encrypted • Values are never recorded")};
}

}  // namespace hushwarden
