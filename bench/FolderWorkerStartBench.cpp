// What a folder worker costs to start and to keep, side by side with the ways it was started
// before: the shipped hush-warden-folder-worker; the tool's own program started under the
// worker's name (how the tool starts its worker now); a program that loads the application's
// shared libraries, as the Qt application did when a copy of it was the worker; and a copy of
// a process of one thread, as the tool made its worker before.
//
// Each figure is taken in a child process of its own, so that every start is a first one (no
// worker kept from an earlier figure), and counted whole: this program reaps the child and
// every worker it left (it is their subreaper), and the CPU is what those processes used,
// user and system, the starting side included. A child that does nothing is measured too, and
// taken off each figure. Printed, never judged.
//
//   hw_folder_worker_start_bench [RUNS]     (RUNS: 20 by default)

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ipc/FolderWorker.h"
#include "tests/testkit/SilentFuseMount.h"

namespace hushwarden {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string shippedWorker = HUSHWARDEN_SHIPPED_WORKER;
const std::string toolProgram = HUSHWARDEN_TOOL_PROGRAM;
const std::string applicationLikeWorker = HUSHWARDEN_APPLICATION_LIKE_WORKER;

struct Projects {
    std::string root;
    std::vector<ScopedDirectory> folders;

    explicit Projects(int count) {
        const char* base = std::getenv("TMPDIR");
        root = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/hw-worker-start-XXXXXX";
        if (::mkdtemp(root.data()) == nullptr) std::abort();
        root = fs::canonical(root).string();
        for (int i = 0; i < count; ++i) {
            const std::string path = root + "/project-" + std::to_string(i);
            fs::create_directory(path);
            std::ofstream(path + "/.env.warden") << "API_KEY\n";
            fs::permissions(path + "/.env.warden", fs::perms::owner_read | fs::perms::owner_write);
            folders.push_back(directoryAt(path));
        }
    }
    ~Projects() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    static ScopedDirectory directoryAt(const std::string& path) {
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0) std::abort();
        return {path, static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
    }
};

double microseconds(const timeval& time) { return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec); }

double childrenCpuMicroseconds() {
    rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return microseconds(usage.ru_utime) + microseconds(usage.ru_stime);
}

struct Taken {
    double cpuMs = 0;
    double wallMs = 0;
    long extra = 0;  // what the body reported (kB, or a count)
};

// `body` in a child process; its CPU and that of every process it started, once all have
// ended, and its wall time.
Taken inChild(const std::function<long()>& body) {
    std::array<int, 2> pipe{};
    if (::pipe(pipe.data()) != 0) std::abort();
    const double before = childrenCpuMicroseconds();
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child < 0) std::abort();
    if (child == 0) {
        ::close(pipe[0]);
        const long extra = body();
        (void)!::write(pipe[1], &extra, sizeof extra);
        // Its workers end once their channels close, as when a program ends.
        ::_exit(0);
    }
    ::close(pipe[1]);
    long extra = 0;
    (void)!::read(pipe[0], &extra, sizeof extra);
    ::close(pipe[0]);
    const auto wall = Clock::now() - start;
    // The child, then every worker it left behind (reparented to this subreaper).
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    return {.cpuMs = (childrenCpuMicroseconds() - before) / 1000.0,
            .wallMs = std::chrono::duration<double, std::milli>(wall).count(),
            .extra = extra};
}

struct Summary {
    double cpuMs = 0;
    double wallMs = 0;
    long extra = 0;
};

Summary median(int runs, const std::function<long()>& body, const Summary& off = {}) {
    std::vector<double> cpu;
    std::vector<double> wall;
    std::vector<long> extra;
    for (int i = 0; i < runs; ++i) {
        const Taken taken = inChild(body);
        cpu.push_back(taken.cpuMs);
        wall.push_back(taken.wallMs);
        extra.push_back(taken.extra);
    }
    const auto mid = [](auto values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    return {mid(cpu) - off.cpuMs, mid(wall) - off.wallMs, mid(extra)};
}

// Private_Clean + Private_Dirty + Private_Hugetlb of a process, in kB.
long privateKilobytes(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    long total = 0;
    for (std::string line; std::getline(rollup, line);) {
        if (!line.starts_with("Private_")) continue;
        std::istringstream fields(line.substr(line.find(':') + 1));
        long kilobytes = 0;
        fields >> kilobytes;
        total += kilobytes;
    }
    return total;
}

// The shared objects a process has mapped.
long sharedObjects(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> objects;
    for (std::string line; std::getline(maps, line);) {
        const std::size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        if (path.find(".so") != std::string::npos) objects.insert(path);
    }
    return static_cast<long>(objects.size());
}

enum class Way { shipped, tool, applicationLike, copy };

const char* nameOf(Way way) {
    switch (way) {
    case Way::shipped: return "hush-warden-folder-worker (now: application and tool)";
    case Way::tool: return "the tool's own program as its worker";
    case Way::applicationLike: return "a program on the application's libraries (before: application)";
    case Way::copy: return "a copy of a process of one thread (before: tool)";
    }
    return "";
}

std::unique_ptr<WorkerProcess> startWorker(Way way) {
    const std::string name(FolderWorker::programName);
    switch (way) {
    case Way::shipped: return WorkerProcess::start(shippedWorker, name);
    case Way::tool: return WorkerProcess::start(toolProgram, name);
    case Way::applicationLike: return WorkerProcess::start(applicationLikeWorker, name);
    case Way::copy: return WorkerProcess::startCopy([]() noexcept { return FolderWorker::serve(); });
    }
    return nullptr;
}

// Started, ready and one folder judged; `look` then runs while it is still alive.
long startAndJudge(Way way, const ScopedDirectory& folder, const std::function<long(pid_t)>& look) {
    std::unique_ptr<WorkerProcess> worker = startWorker(way);
    if (!worker) std::abort();
    SecretBytes answer;
    if (worker->exchange(FolderWorker::encode({"API_KEY", folder}), answer, Clock::now() + std::chrono::seconds(60)) !=
        WorkerProcess::Outcome::answered) {
        std::abort();
    }
    return look ? look(worker->pid()) : 0;
}

// The list's folder work for `records` records, each chosen for a folder of its own: as the
// tool did it before (a copy started as the list began, whatever it held) and as it does now
// (its own program started at the first folder to look at).
long listJudgement(bool before, const Projects& projects, int records) {
    std::optional<FolderWorkerClient> worker;
    if (before) {
        worker.emplace(std::string(), []() noexcept { return FolderWorker::serve(); });
        worker->startEarly();
    } else {
        worker.emplace(toolProgram);
    }
    long answered = 0;
    for (int i = 0; i < records; ++i) {
        const auto judged = worker->judge("API_KEY", projects.folders[static_cast<std::size_t>(i)],
                                          Clock::now() + std::chrono::seconds(60));
        answered += judged.outcome == FolderWorkerClient::Outcome::answered ? 1 : 0;
    }
    return answered;
}

// The page's first reading of `count` folders, as the application starts: over eight lanes
// started at once, each starting its worker (as it was), or over lanes added only while no
// folder answers (as it is now). Returns how many workers it started.
long pageReading(bool eagerLanes, const std::string& program, const Projects& projects, std::size_t count) {
    FolderWorkers::setProgram(program);
    std::vector<std::vector<unsigned char>> requests;
    std::vector<std::string> folders;
    for (std::size_t i = 0; i < count; ++i) {
        requests.push_back(FolderWorker::encode({"API_KEY", projects.folders[i]}));
        folders.push_back(projects.folders[i].canonicalPath);
    }
    std::atomic<long> answered{0};
    if (eagerLanes) {
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> lanes;
        for (std::size_t i = 0; i < std::min(FolderWorkers::sideBySide, count); ++i) {
            lanes.emplace_back([&] {
                for (std::size_t at = next++; at < requests.size(); at = next++) {
                    const auto reply = FolderWorkers::ask(requests[at], folders[at], Clock::now() + std::chrono::seconds(60));
                    answered += reply.outcome == FolderWorkerClient::Outcome::answered ? 1 : 0;
                }
            });
        }
        for (std::thread& lane : lanes) lane.join();
    } else {
        for (const auto& reply : FolderWorkers::askEach(requests, folders, std::chrono::seconds(60), FolderWorkers::sideBySide)) {
            answered += reply.outcome == FolderWorkerClient::Outcome::answered ? 1 : 0;
        }
    }
    if (answered != static_cast<long>(count)) std::abort();
    // The workers this reading started: this process's children still running.
    long started = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        for (pid_t pid = 0; children >> pid;) ++started;
    }
    return started;
}

void print(const char* what, const Summary& summary, const char* extraName = nullptr) {
    std::printf("  %-68s cpu %7.2f ms  wall %7.2f ms", what, summary.cpuMs, summary.wallMs);
    if (extraName != nullptr) std::printf("  %s %ld", extraName, summary.extra);
    std::printf("\n");
}

}  // namespace
}  // namespace hushwarden

int main(int argc, char** argv) {
    using namespace hushwarden;
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 1;
    const Projects projects(100);
    const ScopedDirectory& one = projects.folders.front();
    const Summary nothing = median(runs, [] { return 0L; });
    std::printf("A child that does nothing: cpu %.2f ms, wall %.2f ms (taken off below). Medians of %d runs.\n\n",
                nothing.cpuMs, nothing.wallMs, runs);

    const Way ways[] = {Way::shipped, Way::tool, Way::applicationLike, Way::copy};
    std::printf("A worker started, ready and one folder judged (the starter's side included):\n");
    for (const Way way : ways) {
        print(nameOf(way), median(runs, [&] { return startAndJudge(way, one, sharedObjects); }, nothing),
              "shared objects");
    }

    std::printf("\nPrivate memory (Private_* of smaps_rollup) of a worker idle after one answer:\n");
    for (const Way way : ways) {
        const Summary summary = median(3, [&] { return startAndJudge(way, one, privateKilobytes); });
        std::printf("  %-68s %6ld kB\n", nameOf(way), summary.extra);
    }

    std::printf("\nPrivate memory of a worker stuck in a share that stopped answering (a silent FUSE mount):\n");
    for (const Way way : ways) {
        const Taken taken = inChild([&] {
            // Started before the mount: its server is a thread, and a copy is made only of a
            // process of one thread.
            std::unique_ptr<WorkerProcess> worker = startWorker(way);
            if (!worker) return -1L;
            std::string whyNot;
            const std::string mountPoint = projects.root + "/share";
            fs::create_directories(mountPoint);
            auto mount = testing::SilentFuseMount::mount(mountPoint, whyNot);
            if (!mount) {
                std::fprintf(stderr, "  (no silent mount here: %s)\n", whyNot.c_str());
                return -1L;
            }
            std::atomic<long> kilobytes{-1};
            std::thread look([&] {
                if (mount->waitForRequests(1)) kilobytes = privateKilobytes(worker->pid());
            });
            SecretBytes answer;
            (void)worker->exchange(FolderWorker::encode({"API_KEY", ScopedDirectory(mountPoint + "/project", 1, 2)}),
                                   answer, Clock::now() + std::chrono::seconds(3));
            look.join();
            // The mount's end fails the worker's wait, so that it ends.
            mount.reset();
            return kilobytes.load();
        });
        std::printf("  %-68s %6ld kB\n", nameOf(way), taken.extra);
    }

    std::printf("\nhush-warden list's folder work (the application's answer aside):\n");
    for (const int records : {0, 20}) {
        for (const bool before : {true, false}) {
            const std::string what = std::to_string(records) + " records, " +
                                     (before ? "a copy started as the list begins (before)"
                                             : "its program started at the first folder (now)");
            print(what.c_str(), median(runs, [&] { return listJudgement(before, projects, records); }, nothing));
        }
    }

    std::printf("\nThe Variables page's first reading, as the application starts:\n");
    for (const std::size_t count : {std::size_t{10}, std::size_t{100}}) {
        const struct {
            const char* how;
            bool eager;
            const std::string& program;
        } readings[] = {
            {"eight lanes at once, application-like workers (before)", true, applicationLikeWorker},
            {"eight lanes at once, hush-warden-folder-worker", true, shippedWorker},
            {"lanes as needed, hush-warden-folder-worker (now)", false, shippedWorker},
        };
        for (const auto& reading : readings) {
            const std::string what = std::to_string(count) + " folders, " + reading.how;
            print(what.c_str(),
                  median(std::max(3, runs / 4),
                         [&] { return pageReading(reading.eager, reading.program, projects, count); }, nothing),
                  "workers");
        }
    }
    return 0;
}
