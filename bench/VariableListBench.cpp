// The variable list is rebuilt on every keystroke in the search field: filter, group and
// sort 256 variables (the store's most) for each grouping and sorting.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/variables/VariableList.h"

namespace {

using namespace hushwarden;

std::vector<SecretMetadata> makeList() {
    std::vector<SecretMetadata> list;
    for (int i = 0; i < 256; ++i) {
        SecretMetadata secret;
        Uuid::Bytes bytes{};
        bytes[14] = static_cast<std::uint8_t>(i >> 8);
        bytes[15] = static_cast<std::uint8_t>(i);
        secret.id = Uuid(bytes);
        secret.name = "PROJECT_" + std::to_string(i % 97) + (i % 3 ? "_API_TOKEN" : "_DATABASE_URL");
        secret.createdAt = Date(800000000.0 + (i * 37 % 256) * 60.0);
        secret.isActive = i % 5 != 0;
        if (i % 4 == 0) {
            secret.accessPolicy = SecretAccessPolicy::global();
        } else if (i % 4 == 3) {
            secret.accessPolicy = SecretAccessPolicy::exactDirectories(SecretAccessPolicy::canonicalDirectories(
                {{"/home/ada/work/app" + std::to_string(i % 9), 1, static_cast<std::uint64_t>(i % 9)},
                 {"/home/ada/work/lib" + std::to_string(i % 5), 1, static_cast<std::uint64_t>(100 + i % 5)}}));
        } else {
            secret.accessPolicy = SecretAccessPolicy::exactDirectories(
                {{"/home/ada/work/app" + std::to_string(i % 23), 1, static_cast<std::uint64_t>(i % 23)}});
        }
        list.push_back(std::move(secret));
    }
    return list;
}

// Each iteration types "project_1" one keystroke at a time (and the empty search first),
// redrawing the list after each: the figure is per whole word; divide by 10 per keystroke.
void BM_VariableGroupsPerKeystroke(benchmark::State& state) {
    const auto grouping = static_cast<VariableGrouping>(state.range(0));
    const auto sorting = static_cast<VariableSorting>(state.range(1));
    const auto list = makeList();
    const unicode::LocalizedCollator collator("en_US");
    const VariableListRules rules("/home/ada", collator);
    const std::string word = "project_1";
    std::size_t rows = 0;
    for (auto _ : state) {
        for (std::size_t typed = 0; typed <= word.size(); ++typed) {
            const auto groups = rules.variableGroups(list, word.substr(0, typed), grouping, sorting);
            for (const auto& group : groups) rows += group.secrets.size();
        }
    }
    benchmark::DoNotOptimize(rows);
    state.counters["s_per_keystroke"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(word.size() + 1),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(std::string(VariableListTexts::rawValue(grouping)) + "/" +
                   std::string(VariableListTexts::rawValue(sorting)));
}
BENCHMARK(BM_VariableGroupsPerKeystroke)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
