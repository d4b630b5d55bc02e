#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

#include "app/components/KitRoles.h"
#include "app/pages/PageContext.h"
#include "core/activity/AuditEvent.h"
#include "core/activity/AuditRetention.h"
#include "core/model/Date.h"
#include "core/model/Uuid.h"

// The activity page's rules: which entries are listed, how an operation's start and
// outcome become one entry, how entries are grouped and ordered, and every text a row,
// the detail panel and the page's states show. Pure functions of the events, the user's
// two choices and the page context; the widgets only draw what these return.
namespace hushwarden {

// ---------------------------------------------------------------------------------
// The user's choices

enum class ActivityGrouping { date, type, none };
enum class ActivitySorting { newestFirst, oldestFirst };

inline constexpr ActivityGrouping allActivityGroupings[] = {ActivityGrouping::date, ActivityGrouping::type,
                                                            ActivityGrouping::none};
inline constexpr ActivitySorting allActivitySortings[] = {ActivitySorting::newestFirst, ActivitySorting::oldestFirst};

[[nodiscard]] std::string_view rawValue(ActivityGrouping grouping) noexcept;
[[nodiscard]] std::string_view rawValue(ActivitySorting sorting) noexcept;
[[nodiscard]] QString title(ActivityGrouping grouping);
[[nodiscard]] QString title(ActivitySorting sorting);
// Exactly the raw strings; any other text, other letter case included, gives nothing.
[[nodiscard]] std::optional<ActivityGrouping> activityGroupingFromRawValue(std::string_view text) noexcept;
[[nodiscard]] std::optional<ActivitySorting> activitySortingFromRawValue(std::string_view text) noexcept;

// The preference keys of the activity tab and what a stored value reads as.
namespace ActivityPreferenceKeys {
inline constexpr std::string_view grouping = "activity.grouping";
inline constexpr std::string_view sorting = "activity.sorting";
}  // namespace ActivityPreferenceKeys
[[nodiscard]] ActivityGrouping storedActivityGrouping(const std::optional<std::string>& stored) noexcept;
[[nodiscard]] ActivitySorting storedActivitySorting(const std::optional<std::string>& stored) noexcept;

enum class ActivityCategory { environmentRelease, variables, terminalApprovals, releaseProtection };
[[nodiscard]] std::optional<ActivityCategory> activityCategory(AuditEventKind kind) noexcept;
[[nodiscard]] QString title(ActivityCategory category);
[[nodiscard]] std::string_view systemImage(ActivityCategory category) noexcept;
[[nodiscard]] std::string_view groupIdSuffix(ActivityCategory category) noexcept;

// ---------------------------------------------------------------------------------
// Entries and groups

// One listed entry: an event with the detail shown for it (its own, or for an
// operation's outcome the start's). Views the events it was built from, which must
// outlive it: the page keeps the published events alongside its items.
class ActivityItem {
public:
    ActivityItem(const AuditEvent& event, const AuditEventDetail* detail) noexcept : event_(&event), detail_(detail) {}

    [[nodiscard]] const AuditEvent& event() const noexcept { return *event_; }
    [[nodiscard]] const AuditEventDetail* detail() const noexcept { return detail_; }
    [[nodiscard]] const Uuid& id() const noexcept { return event_->id(); }

private:
    const AuditEvent* event_;
    const AuditEventDetail* detail_;
};

struct ActivityDisplayGroup {
    std::string id;
    std::optional<QString> title;
    std::optional<std::string> systemImage;
    std::vector<ActivityItem> items;

    // A group becomes a list section with a header only with both a title and a symbol.
    [[nodiscard]] bool hasHeader() const noexcept { return title.has_value() && systemImage.has_value(); }
};

// The chain starts and the shell-installation kinds are never listed.
[[nodiscard]] bool isListedActivityKind(AuditEventKind kind) noexcept;
// The listed events, in the order given.
[[nodiscard]] std::vector<const AuditEvent*> listedActivityEvents(const std::vector<AuditEvent>& events);
// A finished operation becomes its outcome carrying the start's detail; a running one
// stays its start. Keeps the order of the events.
[[nodiscard]] std::vector<ActivityItem> makeActivityItems(const std::vector<const AuditEvent*>& listed);
// Both steps over the published events.
[[nodiscard]] std::vector<ActivityItem> activityItems(const std::vector<AuditEvent>& events);

// True when a comes before b: by timestamp in the chosen order, then by the id's
// canonical upper-case text ascending in both orders, so the order is total.
[[nodiscard]] bool activityEntryPrecedes(const ActivityItem& a, const ActivityItem& b, ActivitySorting sorting) noexcept;

// The groups in display order: days of the context's zone (newest or oldest day first),
// the four categories in their fixed order, or one group "none" without a header.
[[nodiscard]] std::vector<ActivityDisplayGroup> displayGroups(const std::vector<ActivityItem>& items,
                                                              ActivityGrouping grouping, ActivitySorting sorting,
                                                              const PageContext& context);

// The first item whose event has the id.
[[nodiscard]] const ActivityItem* selectedActivityItem(const std::vector<ActivityItem>& items,
                                                       const std::optional<Uuid>& selectedId) noexcept;
// A click on a row: the selected row clears the selection, another row takes it.
[[nodiscard]] std::optional<Uuid> toggledActivitySelection(const std::optional<Uuid>& selectedId, const Uuid& row) noexcept;

// ---------------------------------------------------------------------------------
// Texts

enum class ActivityTint { green, orange, red };

[[nodiscard]] QString activityTitle(AuditEventKind kind);
[[nodiscard]] std::string_view statusSymbol(AuditEventKind kind) noexcept;
[[nodiscard]] ActivityTint statusTint(AuditEventKind kind) noexcept;
[[nodiscard]] QString availabilityText(const AuditAccessScope& scope, const PageContext& context);
[[nodiscard]] QString authorityText(const AuditTerminalAuthority& authority);
[[nodiscard]] QString releaseProtectionTitle(AuditReleaseProtectionLevel level);
[[nodiscard]] QString variableCountText(std::int64_t count, const PageContext& context);
[[nodiscard]] QString activitySummary(const ActivityItem& item, const PageContext& context);
[[nodiscard]] QString activityVerificationText(AuditRetentionStatus status, Date verifiedAt, const PageContext& context);
// The caption under a row's summary: "N variables • time" or the time alone.
[[nodiscard]] QString activityCaption(const ActivityItem& item, const PageContext& context);
[[nodiscard]] std::string activityRowIdentifier(const Uuid& id);

// ---------------------------------------------------------------------------------
// Detail panel

struct ActivityDetailSection {
    QString title;
    std::vector<QString> lines;  // shown verbatim
    bool monospaced = false;
    std::string identifier;

    // "Title" for one line, "Title, N" otherwise.
    [[nodiscard]] QString accessibleLabel() const;
    // "<identifier>.value.<position>".
    [[nodiscard]] std::string lineIdentifier(std::size_t position) const;
};

[[nodiscard]] std::vector<ActivityDetailSection> activityDetailSections(const ActivityItem& item,
                                                                        const PageContext& context);

// ---------------------------------------------------------------------------------
// The page's states

// What the page is given to show: the published activity state, in the page's own
// terms (the application adapts its state to this). The events are shared, not copied,
// so items can view them for as long as the page holds this value.
struct ActivityPageState {
    enum class Kind { unlocked, failure, authenticationFailure, unavailable, locked, unlocking };

    Kind kind = Kind::locked;
    std::string message;  // failure, authenticationFailure, unavailable
    std::shared_ptr<const std::vector<AuditEvent>> events;
    Date verifiedAt;
    AuditRetentionStatus retentionStatus = AuditRetentionStatus::current;
    // While a data folder that others may change is why something could not be read: the
    // sentence that names it and what puts it right. Said in place of a failure's own words,
    // which would only echo it.
    std::optional<std::string> openDataFolderSentence = std::nullopt;
};

// The kit's tone of a state panel, named as the presenters use it.
using StateTone = kit::StatePresentationTone;

// The explanation panel of the locked, unavailable and two failure states.
struct ActivityStatePanel {
    QString title;
    std::string systemImage;
    StateTone tone = StateTone::accent;
    QString description;  // the model's message is shown verbatim
    std::optional<QString> actionTitle;
    std::string actionIdentifier;
    bool actionRequestsFullUnlock = false;  // requestUnlock's flag
    bool actionIsDefault = false;           // Return activates it
    std::string identifier;
    bool selectableDescription = false;     // words a person may copy: a failure's, a folder's
};

// Nothing for unlocked and unlocking, which have layouts of their own.
[[nodiscard]] std::optional<ActivityStatePanel> activityStatePanel(const ActivityPageState& state);
[[nodiscard]] QString activityUnlockingText();
[[nodiscard]] ActivityStatePanel activityEmptyPanel();

struct ActivityVerificationStrip {
    bool isWarning = false;
    std::string systemImage;
    QString text;
    QString retentionNotice;
};
[[nodiscard]] ActivityVerificationStrip activityVerificationStrip(AuditRetentionStatus status, Date verifiedAt,
                                                                  const PageContext& context);

}  // namespace hushwarden
