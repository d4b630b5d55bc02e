// The management window's switch between its sections, offscreen, over the real pages and
// the real application model in a temporary home (the development preview's forty
// variables): from the click on a tab until the new page has been laid out and drawn.
#include <benchmark/benchmark.h>

#include <array>

#include <QApplication>

#include "app/model/testing/AppModelWorld.h"
#include "app/pages/testing/MapPreferences.h"
#include "app/pages/AppModelPages.h"
#include "app/shell/AppModelShell.h"
#include "app/shell/ApplicationPages.h"
#include "app/variables/VariablesSection.h"

namespace hushwarden {
namespace {

QApplication& application() {
    static int argc = 1;
    static char name[] = "hw_window_switch_bench";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

void settle() {
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
}

// Argument 1: the new page is also drawn (the whole window, offscreen); 0: shown and laid
// out only, which is what keeping the pages saves.
void BM_WindowSectionSwitch(benchmark::State& state) {
    application();
    const bool drawn = state.range(0) != 0;
    testing::AppModelWorld world;
    world.identities = {};  // an unsigned copy: the development preview's forty variables
    world.preferences.setInteger("firstLaunchOnboarding.completedVersion", 1);
    const auto model = world.startedModel();
    testing::MapPreferences appearance;
    applyStoredApplicationAppearance(appearance);
    AppModelPages pages(*model, appearance);
    AppModelShell shell(*model);
    auto window = std::make_unique<ManagementWindow>(
        shell, applicationPageFactory(pages, [&](SectionContext& context) {
            return std::unique_ptr<QWidget>(std::make_unique<VariablesSection>(
                *model, &world.preferences, context.requestsAddVariable, [](VariablesNavigation) {}));
        }));
    window->resize(ManagementWindow::idealWidth, 640);
    window->show();
    settle();
    constexpr std::array<AppSection, 4> tour{AppSection::activity, AppSection::terminals, AppSection::settings,
                                             AppSection::warden};
    std::int64_t switches = 0;
    for (auto _ : state) {
        for (const AppSection section : tour) {
            window->selectSection(section);
            settle();
            if (drawn) window->repaint();
            ++switches;
        }
    }
    // Seconds of one switch (printed with its unit prefix, e.g. 48m for 48 ms).
    state.counters["per_switch"] = benchmark::Counter(static_cast<double>(switches),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    window.reset();
    settle();
}

BENCHMARK(BM_WindowSectionSwitch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace hushwarden
