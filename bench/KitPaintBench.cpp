// Painting the management window's backdrop and a sheet: a 900 x 600 canvas with a modal
// scaffold on it, as a window repaint does, offscreen with the fixed font.
#include <benchmark/benchmark.h>

#include <QBoxLayout>
#include <QImage>
#include <QPainter>
#include <QLabel>
#include <memory>

#include "app/components/ActionButton.h"
#include "app/components/KitShapes.h"
#include "app/components/Panels.h"
#include "app/components/StyledInput.h"
#include "app/components/StyledToggle.h"
#include "app/components/Surfaces.h"
#include "app/components/testing/KitHeadless.h"

using namespace hushwarden::kit;

namespace {

struct Window {
    QApplication& application = hushwarden::kit::testing::headlessKitApplication();
    std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
    ModalScaffold* scaffold = nullptr;

    explicit Window(bool reduceTransparency) {
        KitEnvironment env;
        env.scheme = Scheme::dark;
        env.reduceTransparency = reduceTransparency;
        setKitEnvironment(root.get(), env);
        root->resize(900, 600);
        (new CanvasBackground(root.get()))->setGeometry(0, 0, 900, 600);
        auto* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        layout->addWidget(new StyledInput("Variable name", "key", 320, "Name", "name"));
        layout->addWidget(new StyledToggle("Limit to project folders"));
        layout->addStretch(1);
        auto* footer = new QWidget;
        auto* buttons = new QHBoxLayout(footer);
        buttons->addWidget(new StyledButton(ActionButtonStyle::Role::secondary, false,
                                            ActionButtonStyle::Form::roundedRectangle, "Cancel"));
        buttons->addWidget(new StyledButton(ActionButtonStyle::Role::primary, false,
                                            ActionButtonStyle::Form::roundedRectangle, "Save"));
        scaffold = new ModalScaffold(new QLabel("New variable"), content, footer, root.get());
        scaffold->setGeometry(90, 40, 720, 520);
        root->show();
    }
};

void paintWindow(benchmark::State& state, bool reduceTransparency, bool resizeEachTime) {
    Window window(reduceTransparency);
    QImage target(900, 600, QImage::Format_ARGB32_Premultiplied);
    // The sizes go on from run to run: restarting them would find the previous run's shadows
    // still cached whenever a run is shorter than the cache.
    static int step = 0;
    const std::size_t blursBefore = shadowBlurCountForTesting();
    for (auto _ : state) {
        if (resizeEachTime) {
            // A new size each time, recurring only after more sizes than the cache holds:
            // the scaffold's shadow is blurred afresh, as during a live resize.
            window.scaffold->setGeometry(90, 40, 620 + (step++ % 160), 520);
            QCoreApplication::sendPostedEvents();
        }
        window.root->render(&target);
        benchmark::DoNotOptimize(target.constBits());
    }
    state.counters["blurs"] = benchmark::Counter(static_cast<double>(shadowBlurCountForTesting() - blursBefore),
                                                 benchmark::Counter::kAvgIterations);
}

void BM_CanvasWithScaffold(benchmark::State& state) { paintWindow(state, false, false); }
void BM_CanvasWithScaffoldReducedTransparency(benchmark::State& state) { paintWindow(state, true, false); }
void BM_CanvasWithScaffoldResizing(benchmark::State& state) { paintWindow(state, false, true); }

void BM_CanvasAlone(benchmark::State& state) {
    hushwarden::kit::testing::headlessKitApplication();
    QImage target(900, 600, QImage::Format_ARGB32_Premultiplied);
    KitEnvironment env;
    for (auto _ : state) {
        QPainter painter(&target);
        paintCanvas(painter, QRectF(0, 0, 900, 600), env, env.accent);
    }
}

// The modal scaffold's shadow alone, blurred and tinted afresh: a 720 x 520 sheet, radius 24,
// at the device scale given.
void BM_ScaffoldShadow(benchmark::State& state) {
    hushwarden::kit::testing::headlessKitApplication();
    const QPainterPath sheet = continuousRoundedRect(QRectF(0, 0, 720, 520), ModalScaffold::kCornerRadius);
    const Shadow shadow{QColor::fromRgbF(0, 0, 0, 0.34f), 24, {0, 12}};
    const qreal scale = static_cast<qreal>(state.range(0)) / 2;
    for (auto _ : state) {
        ShadowImage image = renderShadowImageForTesting(sheet, shadow, scale);
        benchmark::DoNotOptimize(image.image.constBits());
    }
}

}  // namespace

BENCHMARK(BM_ScaffoldShadow)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanvasWithScaffold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanvasWithScaffoldReducedTransparency)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanvasWithScaffoldResizing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanvasAlone)->Unit(benchmark::kMillisecond);
