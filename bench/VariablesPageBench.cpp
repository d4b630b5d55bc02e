// The variables page shown offscreen with 1,000 variables: what one variable's change costs
// the page, from the model's signal to a drawn list, under each grouping. The cost should
// follow the rows that changed, not the length of the list.
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <benchmark/benchmark.h>

#include "app/variables/WardenTab.h"
#include "app/variables/testing/VariablesTestSupport.h"

namespace {

using namespace hushwarden;

std::vector<SecretMetadata> makeList(int length) {
    std::vector<SecretMetadata> list;
    for (int i = 0; i < length; ++i) {
        SecretMetadata secret;
        Uuid::Bytes bytes{};
        bytes[14] = static_cast<std::uint8_t>(i >> 8);
        bytes[15] = static_cast<std::uint8_t>(i);
        secret.id = Uuid(bytes);
        secret.name = "PROJECT_" + std::to_string(i) + (i % 3 ? "_API_TOKEN" : "_DATABASE_URL");
        secret.createdAt = Date(800000000.0 + (i * 37 % length) * 60.0);
        secret.isActive = i % 5 != 0;
        if (i % 2 == 0) {
            secret.accessPolicy = SecretAccessPolicy::global();
        } else {
            secret.accessPolicy = SecretAccessPolicy::exactDirectories(
                {{"/home/ada/work/app" + std::to_string(i % 23), 1, static_cast<std::uint64_t>(i % 23)}});
        }
        list.push_back(std::move(secret));
    }
    return list;
}

QApplication& application() {
    static int argc = 1;
    static char name[] = "hw_variables_page_bench";
    static char* argv[] = {name, nullptr};
    // Made once and never destroyed: the benchmark library ends the program after main.
    static QApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Each iteration flips one variable in the middle of the list between active and inactive,
// publishes the list and lets the page draw. Arguments: the grouping, the list's length.
void BM_OneVariableChanges(benchmark::State& state) {
    application();
    variablestest::FakeVariablesPageModel model;
    const int length = static_cast<int>(state.range(1));
    model.secretsValue = makeList(length);
    InMemoryPreferences preferences;
    preferences.setString("variables.grouping",
                          VariableListTexts::rawValue(VariableListTexts::allGroupings[state.range(0)]));
    WardenTab page(model, &preferences);
    page.resize(1040, 720);
    page.show();
    QApplication::processEvents();
    SecretMetadata& changing = model.secretsValue[static_cast<std::size_t>(length / 2)];
    for (auto _ : state) {
        changing.isActive = !changing.isActive;
        model.publishSecrets();
        page.repaint();
        QApplication::processEvents();
    }
    state.SetLabel(std::string(VariableListTexts::title(VariableListTexts::allGroupings[state.range(0)])));
}
BENCHMARK(BM_OneVariableChanges)->ArgsProduct({{0, 1, 2}, {100, 1000}})->Unit(benchmark::kMillisecond);

}  // namespace
