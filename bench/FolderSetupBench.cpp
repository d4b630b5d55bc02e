// The folder-setup pass after a variable limited to the most folders a policy holds (32):
// the inspection the panel runs before it is shown, and an apply pass that creates half of
// the selector files and extends the other half. Both run away from the UI thread, one
// folder after another; these figures say how long the panel shows its busy state.
//
// Put TMPDIR on the disk the projects live on: an apply pass is mostly fsync.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/editor/SelectorAssistance.h"

namespace hushwarden {
namespace {

namespace fs = std::filesystem;

constexpr int folderCount = 32;

struct Projects {
    std::string root;
    std::vector<ScopedDirectory> folders;

    Projects() {
        const char* base = std::getenv("TMPDIR");
        root = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/hw-folder-setup-XXXXXX";
        if (::mkdtemp(root.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root = fs::canonical(root).string();
    }
    ~Projects() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Half the folders start with a selector listing other names, half with none.
    void reset() {
        std::error_code ignored;
        fs::remove_all(root + "/p", ignored);
        fs::create_directory(root + "/p");
        ::chmod((root + "/p").c_str(), 0700);
        folders.clear();
        for (int i = 0; i < folderCount; ++i) {
            const std::string path = root + "/p/project" + std::to_string(i);
            fs::create_directory(path);
            ::chmod(path.c_str(), 0700);
            if (i % 2 == 1) {
                std::ofstream(path + "/.env.warden") << "OTHER_NAME\nDATABASE_URL\n";
                ::chmod((path + "/.env.warden").c_str(), 0600);
            }
            folders.push_back(ScopedDirectory::resolvingUserPath(path, "/"));
        }
    }
};

void BM_InspectThirtyTwoFolders(benchmark::State& state) {
    Projects projects;
    projects.reset();
    for (auto _ : state) {
        benchmark::DoNotOptimize(SelectorFolderWork::inspect("API_TOKEN", projects.folders));
    }
}
BENCHMARK(BM_InspectThirtyTwoFolders)->Unit(benchmark::kMillisecond);

void BM_ApplyThirtyTwoFolders(benchmark::State& state) {
    Projects projects;
    for (auto _ : state) {
        state.PauseTiming();
        projects.reset();
        std::vector<SelectorAssistanceItem> items = SelectorFolderWork::inspect("API_TOKEN", projects.folders);
        state.ResumeTiming();
        items = SelectorFolderWork::apply(std::move(items));
        if (SelectorAssistanceText::counts(items).settled != folderCount) state.SkipWithError("a folder was not set up");
    }
}
BENCHMARK(BM_ApplyThirtyTwoFolders)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace hushwarden
