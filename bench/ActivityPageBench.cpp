// Building the activity page's entries and groups from a full slot of history: what the
// page recomputes whenever the published history, the grouping or the order changes.
#include <benchmark/benchmark.h>

#include <vector>

#include <QTimeZone>

#include "app/pages/ActivityPresentation.h"

namespace hushwarden {
namespace {

// A realistic mix over 90 days: releases, reveals, finished and running changes.
std::vector<AuditEvent> history(std::size_t count) {
    std::vector<AuditEvent> events;
    events.reserve(count);
    const double start = 1773489600000.0;
    // Milliseconds between neighbouring slots: for 4096 events, 7,776,000,000 / 4096 =
    // 1,898,437.5, a little under 32 minutes.
    const double step = 90.0 * 86400000.0 / static_cast<double>(count);
    const AuditEventDetail released = AuditEventDetail::releasedVariables({"API_TOKEN", "DATABASE_URL"},
                                                                          AuditAccessScope::releasedDirectory("/home/ana/src"));
    const AuditEventDetail changed(AuditVariableGroup({"API_TOKEN"}, AuditAccessScope::global()));
    // The turn number picks the kind while the events made so far decide the time and the end.
    // Four turns yield five events, because a replacement adds two: 4096 events are 819 full
    // rounds (4095 events) and one more release.
    for (std::size_t i = 0; events.size() < count; ++i) {
        const double at = start + static_cast<double>(events.size()) * step;
        switch (i % 4) {
        case 0:
        case 1:
            events.emplace_back(Uuid::random(), AuditTimestamp::fromMillisecondsSince1970(at),
                                AuditEventKind::environmentReleasePrepared, 2, std::nullopt, released);
            break;
        case 2: {
            // Start and success share this identifier, which marks them as one operation; the
            // success carries no detail of its own.
            const Uuid operation = Uuid::random();
            events.emplace_back(Uuid::random(), AuditTimestamp::fromMillisecondsSince1970(at),
                                AuditEventKind::secretReplaceStarted, std::nullopt, operation, changed);
            // Keeps the result at exactly `count` events. With a count of 3, two releases and the
            // start fill it, and the replacement stays without its end.
            if (events.size() < count) {
                // One millisecond after its start, yet it takes a slot of its own, so the next
                // event falls two steps after the start.
                events.emplace_back(Uuid::random(), AuditTimestamp::fromMillisecondsSince1970(at + 1),
                                    AuditEventKind::secretReplaceSucceeded, std::nullopt, operation, std::nullopt);
            }
            break;
        }
        case 3:
            events.emplace_back(Uuid::random(), AuditTimestamp::fromMillisecondsSince1970(at),
                                AuditEventKind::secretValueRevealed, std::nullopt, std::nullopt, changed);
            break;
        }
    }
    return events;
}

// The history is built before the loop, so the time covers turning events into items and items
// into groups, both done anew on each pass.
void buildAndGroup(benchmark::State& state, ActivityGrouping grouping) {
    const std::vector<AuditEvent> events = history(static_cast<std::size_t>(state.range(0)));
    // Locale, zone and home folder are fixed so that the groups don't depend on the settings of
    // the machine.
    const PageContext context{QLocale(QLocale::English, QLocale::UnitedStates), QTimeZone("Europe/Berlin"), "/home/ana", false};
    for (auto _ : state) {
        const std::vector<ActivityItem> items = activityItems(events);
        const std::vector<ActivityDisplayGroup> groups =
            displayGroups(items, grouping, ActivitySorting::newestFirst, context);
        benchmark::DoNotOptimize(groups.data());
    }
    // Counts events put in, not groups that come out: ten passes over 4096 events give 40,960
    // items.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ActivityByDate(benchmark::State& state) { buildAndGroup(state, ActivityGrouping::date); }
void BM_ActivityByType(benchmark::State& state) { buildAndGroup(state, ActivityGrouping::type); }
void BM_ActivityUngrouped(benchmark::State& state) { buildAndGroup(state, ActivityGrouping::none); }

// The second size is ten times the first, which shows whether the cost grows faster than the
// history.
BENCHMARK(BM_ActivityByDate)->Arg(4096)->Arg(40960)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ActivityByType)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ActivityUngrouped)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hushwarden
