// One arm of the Variables page's watch on the .env.warden of 100 shown folders, three levels
// below a scratch root, the way a person's projects sit under ~/src/<group>/. Prints the time
// of an arm and the kernel watches it holds (the folders, and each folder above them but the
// root, once). The number of requests to the kernel an arm makes is counted from outside:
//   strace -f -c -e trace=inotify_add_watch hw_folder_watch_bench --benchmark_min_time=1x
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/files/FolderEntryWatch.h"

namespace hushwarden {
namespace {

namespace fs = std::filesystem;

struct Projects {
    std::string root;
    std::vector<std::string> folders;

    explicit Projects(int count) {
        const char* base = std::getenv("TMPDIR");
        root = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/hw-folder-watch-XXXXXX";
        if (::mkdtemp(root.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root = fs::canonical(root).string();
        for (int i = 0; i < count; ++i) {
            const std::string folder = root + "/src/group" + std::to_string(i % 4) + "/project" + std::to_string(i);
            fs::create_directories(folder);
            folders.push_back(folder);
        }
    }
    ~Projects() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    Projects(const Projects&) = delete;
    Projects& operator=(const Projects&) = delete;
};

std::size_t watchesHeld(const FolderEntryWatch& watch) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(watch.descriptor().get()));
    std::size_t count = 0;
    for (std::string line; std::getline(info, line);) {
        if (line.starts_with("inotify wd:")) ++count;
    }
    return count;
}

void BM_ArmOnAHundredFolders(benchmark::State& state) {
    const Projects projects(100);
    std::size_t held = 0;
    for (auto _ : state) {
        const FolderEntryWatch watch = FolderEntryWatch::arm(projects.folders, ".env.warden");
        held = watchesHeld(watch);
        benchmark::DoNotOptimize(held);
    }
    state.counters["watchesHeld"] = static_cast<double>(held);
}
BENCHMARK(BM_ArmOnAHundredFolders)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hushwarden
