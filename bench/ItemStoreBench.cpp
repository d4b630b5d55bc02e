#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/files/SafeFiles.h"
#include "platform/keychain/FileItemStore.h"

namespace hushwarden {
namespace {

constexpr std::string_view kService = "com.hushwarden.Hushwarden.environment-secret";
constexpr std::string_view kAccount = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
constexpr std::size_t kItemSize = 4 * 1024;
constexpr std::size_t kCap = 524288;

// A private scratch support root for one benchmark, removed afterwards. Put TMPDIR on
// the disk the store will live on: the figure is mostly that disk's fsync.
class ScratchSupportRoot {
public:
    ScratchSupportRoot() {
        const char* base = std::getenv("TMPDIR");
        path_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/hushwarden-bench-XXXXXX";
        if (::mkdtemp(path_.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = std::filesystem::canonical(path_).string();
    }
    ~ScratchSupportRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchSupportRoot(const ScratchSupportRoot&) = delete;
    ScratchSupportRoot& operator=(const ScratchSupportRoot&) = delete;

    [[nodiscard]] FileItemStore open() const { return FileItemStore(SafeFiles::openAbsoluteDirectory(path_)); }

private:
    std::string path_;
};

std::vector<unsigned char> itemBytes(unsigned char fill) { return std::vector<unsigned char>(kItemSize, fill); }

// One durable update as a catalog commit makes it: judge the folders and the item,
// write a temporary, fsync it, rename it over the item, fsync the folder.
void BM_DurableUpdate4KiB(benchmark::State& state) {
    const ScratchSupportRoot root;
    FileItemStore store = root.open();
    const std::vector<unsigned char> first = itemBytes('a');
    const std::vector<unsigned char> second = itemBytes('b');
    if (store.add(kService, kAccount, "API_TOKEN", ItemAccessibility::whenUnlockedThisDeviceOnly, first) != 0) {
        state.SkipWithError("add failed");
        return;
    }
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        if (store.update(kService, kAccount, "API_TOKEN", flip ? second : first) != 0) {
            state.SkipWithError("update failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kItemSize));
}
BENCHMARK(BM_DurableUpdate4KiB)->Unit(benchmark::kMicrosecond);

// One read as every store operation makes it for each envelope: judge, header, data.
void BM_Copy4KiB(benchmark::State& state) {
    const ScratchSupportRoot root;
    FileItemStore store = root.open();
    if (store.add(kService, kAccount, "API_TOKEN", ItemAccessibility::whenUnlockedThisDeviceOnly, itemBytes('a')) !=
        0) {
        state.SkipWithError("add failed");
        return;
    }
    for (auto _ : state) {
        ItemCopyResult read = store.copy(kService, kAccount, kCap);
        if (read.status != 0) {
            state.SkipWithError("copy failed");
            break;
        }
        benchmark::DoNotOptimize(read.item->data.expose().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kItemSize));
}
BENCHMARK(BM_Copy4KiB)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hushwarden
