// Filling the activity page's list with a full slot of history and drawing it once,
// offscreen: what a user waits for after an unlock.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTimeZone>

#include "app/pages/ActivityViews.h"

namespace hushwarden {
namespace {

// Hands the view a fixed state that the benchmark fills in beforehand; the unlock and lock
// requests do nothing, so the history stays as it was set.
class StaticActivityModel final : public ActivityPageModel {
public:
    ActivityPageState state;
    ActivityPageState activityState() const override { return state; }
    void unlockActivity() override {}
    void requestActivityUnlock() override {}
    void lockActivity() override {}
};

// Made on the first call and kept until the process ends, since a process may hold one
// QApplication at a time. The argument count and array are static because Qt keeps references to
// them.
QApplication& application() {
    static int argc = 1;
    static char name[] = "hw_activity_list_bench";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        // Must come before the constructor, which picks the platform plugin from this variable.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

void BM_ActivityListFillAndPaint(benchmark::State& state) {
    application();
    std::vector<AuditEvent> events;
    const AuditEventDetail released = AuditEventDetail::releasedVariables(
        {"API_TOKEN", "DATABASE_URL"}, AuditAccessScope::releasedDirectory("/home/ana/src"));
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        // Steps of 1.9e6 ms are about 32 minutes, so 4096 events cover roughly 90 days and the
        // date grouping gets many days to separate.
        events.emplace_back(Uuid::random(), AuditTimestamp::fromMillisecondsSince1970(1773489600000.0 + double(i) * 1.9e6),
                            AuditEventKind::environmentReleasePrepared, 2, std::nullopt, released);
    }
    StaticActivityModel model;
    model.state = ActivityPageState{ActivityPageState::Kind::unlocked, "",
                                    std::make_shared<const std::vector<AuditEvent>>(std::move(events)), Date(), {}};
    const PageContext context{QLocale(QLocale::English, QLocale::UnitedStates), QTimeZone::utc(), "/home/ana", false};
    for (auto _ : state) {
        // A new view on each pass puts building, laying out and destroying it inside the measured
        // time along with the painting.
        ActivityLogView view(model, [](bool) {}, ActivityGrouping::date, ActivitySorting::newestFirst, context);
        view.resize(860, 640);
        // Renders the widget into a pixmap without a window being shown.
        const QPixmap drawn = view.grab();
        benchmark::DoNotOptimize(drawn.cacheKey());
    }
}

BENCHMARK(BM_ActivityListFillAndPaint)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hushwarden
