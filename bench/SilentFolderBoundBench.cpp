// How long a folder that does not answer (a silent FUSE mount: a share whose server went
// away) takes to be named, from the request to its "not responding" outcome, as the tool's
// list asks: with a worker started for that request, and with one kept from an earlier answer.
// The bound a person is told is three seconds. Each figure is a look into a new silent mount,
// let go afterwards so that its stuck worker ends. Printed, never judged; run it for several
// builds side by side with bench/silent-folder-bound.sh.
//
//   hw_silent_folder_bound_bench WORKER_PROGRAM [RUNS]     (RUNS: 10 by default)
//
// WORKER_PROGRAM: the tool's program (hush-warden), started again as its folder worker.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ipc/FolderWorker.h"
#include "platform/process/StuckWorkers.h"
#include "tests/testkit/SilentFuseMount.h"

namespace hushwarden {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

ScopedDirectory directoryAt(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) std::abort();
    return {path, static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

struct Figures {
    std::vector<double> milliseconds;
    int notNamed = 0;
};

void print(const char* what, Figures& figures) {
    std::vector<double>& ms = figures.milliseconds;
    if (ms.empty()) {
        std::printf("%-44s no figures (%d not named not responding)\n", what, figures.notNamed);
        return;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-44s median %7.0f ms   min %7.0f   max %7.0f   (%zu runs", what, ms[ms.size() / 2], ms.front(),
                ms.back(), ms.size());
    if (figures.notNamed > 0) std::printf(", %d not named not responding", figures.notNamed);
    std::printf(")\n");
}

}  // namespace
}  // namespace hushwarden

int main(int argc, char** argv) {
    using namespace hushwarden;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s WORKER_PROGRAM [RUNS]\n", argv[0]);
        return 64;
    }
    const std::string program = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    const char* base = std::getenv("TMPDIR");
    std::string root = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/hw-silent-bound-XXXXXX";
    if (::mkdtemp(root.data()) == nullptr) return 1;
    root = fs::canonical(root).string();
    const std::string healthy = root + "/project";
    fs::create_directory(healthy);
    std::ofstream(healthy + "/.env.warden") << "API_KEY\n";
    fs::permissions(healthy + "/.env.warden", fs::perms::owner_read | fs::perms::owner_write);
    const ScopedDirectory healthyFolder = directoryAt(healthy);
    const auto bound = std::chrono::milliseconds(3000);

    Figures fresh;
    Figures kept;
    int mounts = 0;
    for (int run = 0; run < 2 * runs; ++run) {
        const bool keptWorker = run % 2 == 1;
        const std::string share = root + "/share-" + std::to_string(mounts++);
        fs::create_directory(share);
        std::string whyNot;
        std::unique_ptr<testing::SilentFuseMount> mount = testing::SilentFuseMount::mount(share, whyNot);
        if (!mount) {
            std::fprintf(stderr, "no FUSE mount can be made here: %s\n", whyNot.c_str());
            fs::remove_all(root);
            return 77;
        }
        FolderWorkerClient client(program);
        if (keptWorker && client.judge("API_KEY", healthyFolder, Clock::now() + std::chrono::seconds(60)).outcome !=
                              FolderWorkerClient::Outcome::answered) {
            std::fprintf(stderr, "the worker did not answer for a healthy folder\n");
            return 1;
        }
        // Chosen before the share went silent: its device and inode as they were then.
        const ScopedDirectory silent(share + "/project", 1, 2);
        const auto asked = Clock::now();
        const FolderWorkerClient::Judged judged = client.judge("API_KEY", silent, asked + bound);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
        Figures& figures = keptWorker ? kept : fresh;
        if (judged.outcome == FolderWorkerClient::Outcome::notAnswering) {
            figures.milliseconds.push_back(ms);
        } else {
            ++figures.notNamed;
        }
        // The mount's end lets its stuck worker go; reaped before the next look.
        mount.reset();
        for (int wait = 0; wait < 3000 && !StuckWorkers::stuck().empty(); ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::printf("request to \"not responding\", silent folder, bound %lld ms:\n", static_cast<long long>(bound.count()));
    print("  new worker (started for the request)", fresh);
    print("  kept worker (answered a folder before)", kept);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
