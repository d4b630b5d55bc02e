// The cost of looking into folders from a worker process (FolderWorker) instead of this one:
// `hush-warden list`'s judgement of 20 records, each chosen for a folder of its own, side by
// side in this process as it was done before, in a worker started from the program, and in a
// copy of this process as the tool starts it; one folder's judgement by a worker already
// running, the cost of a request alone; and the Variables page's reading of 100 chosen
// folders and its watch on them, in this process as they were done before and by the kept
// folder workers side by side as they are done now.
//
//   hw_folder_worker_bench [WORKER_PROGRAM]   (the hush-warden program by default)

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/folders/ImportFolderWork.h"
#include "core/ipc/ChosenFolders.h"
#include "core/ipc/FolderWorker.h"

namespace hushwarden {
namespace {

namespace fs = std::filesystem;

constexpr int recordCount = 20;
std::string workerProgram = HUSHWARDEN_FOLDER_WORKER_PROGRAM;
std::string importWorkerProgram = HUSHWARDEN_IMPORT_WORKER_PROGRAM;

struct Projects {
    std::string root;
    std::vector<ScopedDirectory> folders;

    explicit Projects(int count = recordCount) {
        const char* base = std::getenv("TMPDIR");
        root = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/hw-folder-worker-XXXXXX";
        if (::mkdtemp(root.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root = fs::canonical(root).string();
        for (int i = 0; i < count; ++i) {
            const std::string path = root + "/project-" + std::to_string(i);
            fs::create_directory(path);
            std::ofstream(path + "/.env.warden") << "API_KEY\nOTHER_" << i << "\n";
            fs::permissions(path + "/.env.warden", fs::perms::owner_read | fs::perms::owner_write);
            struct stat status {};
            if (::stat(path.c_str(), &status) != 0) throw std::runtime_error("stat failed");
            folders.emplace_back(path, static_cast<std::uint64_t>(status.st_dev),
                                 static_cast<std::uint64_t>(status.st_ino));
        }
    }
    ~Projects() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

void BM_ListJudgementInThisProcess(benchmark::State& state) {
    const Projects projects;
    for (auto _ : state) {
        std::size_t lacking = 0;
        for (const ScopedDirectory& folder : projects.folders) lacking += ChosenFolders::read("API_KEY", {folder}).size();
        benchmark::DoNotOptimize(lacking);
    }
}
BENCHMARK(BM_ListJudgementInThisProcess)->Unit(benchmark::kMillisecond);

void BM_ListJudgementInAWorker(benchmark::State& state) {
    const Projects projects;
    for (auto _ : state) {
        FolderWorkerClient worker(workerProgram);
        std::size_t answered = 0;
        for (const ScopedDirectory& folder : projects.folders) {
            const auto judged = worker.judge("API_KEY", folder, std::chrono::steady_clock::now() + std::chrono::seconds(30));
            answered += judged.outcome == FolderWorkerClient::Outcome::answered && !judged.finding ? 1 : 0;
        }
        if (answered != projects.folders.size()) state.SkipWithError("a folder was not judged");
    }
}
BENCHMARK(BM_ListJudgementInAWorker)->Unit(benchmark::kMillisecond);

// As the tool does it: the worker a copy of this process (of one thread), no program loaded.
void BM_ListJudgementInACopy(benchmark::State& state) {
    const Projects projects;
    for (auto _ : state) {
        FolderWorkerClient worker({}, []() noexcept { return FolderWorker::serve(); });
        std::size_t answered = 0;
        for (const ScopedDirectory& folder : projects.folders) {
            const auto judged = worker.judge("API_KEY", folder, std::chrono::steady_clock::now() + std::chrono::seconds(30));
            answered += judged.outcome == FolderWorkerClient::Outcome::answered && !judged.finding ? 1 : 0;
        }
        if (answered != projects.folders.size()) state.SkipWithError("a folder was not judged");
    }
}
BENCHMARK(BM_ListJudgementInACopy)->Unit(benchmark::kMillisecond);

void BM_OneFolderByARunningWorker(benchmark::State& state) {
    const Projects projects;
    FolderWorkerClient worker(workerProgram);
    for (auto _ : state) {
        const auto judged =
            worker.judge("API_KEY", projects.folders.front(), std::chrono::steady_clock::now() + std::chrono::seconds(30));
        if (judged.outcome != FolderWorkerClient::Outcome::answered) state.SkipWithError("the folder was not judged");
    }
}
BENCHMARK(BM_OneFolderByARunningWorker)->Unit(benchmark::kMicrosecond);

// The page's reading, as WardenTabPresenter::checkSelectorFiles does it: each folder judged
// for the variable chosen there.
constexpr int pageFolderCount = 100;

void BM_PageReadingInThisProcess(benchmark::State& state) {
    const Projects projects(pageFolderCount);
    for (auto _ : state) {
        std::size_t lacking = 0;
        for (const ScopedDirectory& folder : projects.folders) lacking += ChosenFolders::read("API_KEY", {folder}).size();
        benchmark::DoNotOptimize(lacking);
    }
}
BENCHMARK(BM_PageReadingInThisProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PageReadingByTheKeptWorkers(benchmark::State& state) {
    const Projects projects(pageFolderCount);
    FolderWorkers::setProgram(importWorkerProgram);
    std::vector<std::vector<unsigned char>> requests;
    std::vector<std::string> folders;
    for (const ScopedDirectory& folder : projects.folders) {
        requests.push_back(FolderWorker::encode({"API_KEY", folder}));
        folders.push_back(folder.canonicalPath);
    }
    // The workers are started by the page's first reading and kept for the next.
    (void)FolderWorkers::askEach(requests, folders, std::chrono::seconds(30), FolderWorkers::sideBySide);
    for (auto _ : state) {
        const std::vector<FolderWorkerClient::Answer> answers =
            FolderWorkers::askEach(requests, folders, std::chrono::seconds(30), FolderWorkers::sideBySide);
        std::size_t lacking = 0;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            const auto judged = FolderWorker::decodeJudgement(answers[i].bytes.expose(), projects.folders[i].canonicalPath);
            if (answers[i].outcome != FolderWorkerClient::Outcome::answered || !judged) {
                state.SkipWithError("a folder was not judged");
                break;
            }
            lacking += *judged ? 1 : 0;
        }
        benchmark::DoNotOptimize(lacking);
    }
    FolderWorkers::setProgram({});
}
BENCHMARK(BM_PageReadingByTheKeptWorkers)->Unit(benchmark::kMillisecond)->UseRealTime();

// The shown page: its watch on the same folders, set up before each reading. In this process
// as it was done before, the watch then the reading; and by the kept workers as it is done
// now, each folder's worker adding its watches to the instance handed to it, then reading it.
void BM_ShownPageInThisProcess(benchmark::State& state) {
    const Projects projects(pageFolderCount);
    std::vector<std::string> paths;
    for (const ScopedDirectory& folder : projects.folders) paths.push_back(folder.canonicalPath);
    for (auto _ : state) {
        const FolderEntryWatch watch = FolderEntryWatch::arm(paths, ".env.warden");
        std::size_t lacking = 0;
        for (const ScopedDirectory& folder : projects.folders) lacking += ChosenFolders::read("API_KEY", {folder}).size();
        benchmark::DoNotOptimize(lacking);
        benchmark::DoNotOptimize(watch.followsAll());
    }
}
BENCHMARK(BM_ShownPageInThisProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShownPageByTheKeptWorkers(benchmark::State& state) {
    const Projects projects(pageFolderCount);
    FolderWorkers::setProgram(importWorkerProgram);
    std::vector<std::vector<unsigned char>> requests;
    std::vector<std::string> folders;
    for (const ScopedDirectory& folder : projects.folders) {
        requests.push_back(FolderWorker::encode(FolderWorker::FollowRequest{folder, {"API_KEY"}, ".env.warden", true}));
        folders.push_back(folder.canonicalPath);
    }
    (void)FolderWorkers::askEach(requests, folders, std::chrono::seconds(30), FolderWorkers::sideBySide);
    for (auto _ : state) {
        UniqueFd instance = FolderEntryWatch::newInstance();
        const std::vector<FolderWorkerClient::Answer> answers = FolderWorkers::askEach(
            requests, folders, std::chrono::seconds(30), FolderWorkers::sideBySide, nullptr, instance.get());
        std::vector<FolderEntryWatch::Added> added;
        std::size_t lacking = 0;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            auto followed = answers[i].outcome == FolderWorkerClient::Outcome::answered
                                ? FolderWorker::decodeFollowed(answers[i].bytes.expose(), projects.folders[i].canonicalPath)
                                : std::nullopt;
            if (!followed || followed->watches.limited || followed->findings.size() != 1) {
                state.SkipWithError("a folder was not followed");
                break;
            }
            lacking += followed->findings.front() ? 1 : 0;
            added.push_back(std::move(followed->watches));
        }
        const FolderEntryWatch watch = FolderEntryWatch::adopt(std::move(instance), added, true);
        benchmark::DoNotOptimize(lacking);
        benchmark::DoNotOptimize(watch.followsAll());
    }
    FolderWorkers::setProgram({});
}
BENCHMARK(BM_ShownPageByTheKeptWorkers)->Unit(benchmark::kMillisecond)->UseRealTime();

// A project with one .env of 50 variables.
struct ImportProject {
    Projects base;
    std::string folder = base.root + "/service";
    ImportProject() {
        fs::create_directory(folder);
        std::ofstream env(folder + "/.env");
        for (int i = 0; i < 50; ++i) env << "VARIABLE_" << i << "=value-" << i << "\n";
        env.close();
        fs::permissions(folder + "/.env", fs::perms::owner_read | fs::perms::owner_write);
    }
};

void BM_ImportPlanInThisProcess(benchmark::State& state) {
    const ImportProject project;
    FolderWorkers::setProgram({});
    for (auto _ : state) {
        const ImportFolderWork::PlanAnswer answer = ImportFolderWork::plan(project.folder, project.base.root, nullptr);
        if (!answer.plan) state.SkipWithError(answer.failure.c_str());
    }
}
BENCHMARK(BM_ImportPlanInThisProcess)->Unit(benchmark::kMillisecond);

void BM_ImportPlanByTheKeptWorkers(benchmark::State& state) {
    const ImportProject project;
    FolderWorkers::setProgram(importWorkerProgram);
    for (auto _ : state) {
        const ImportFolderWork::PlanAnswer answer = ImportFolderWork::plan(project.folder, project.base.root, nullptr);
        if (!answer.plan) state.SkipWithError(answer.failure.c_str());
    }
    FolderWorkers::setProgram({});
}
BENCHMARK(BM_ImportPlanByTheKeptWorkers)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hushwarden

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc > 1) hushwarden::workerProgram = argv[1];
    if (argc > 2) hushwarden::importWorkerProgram = argv[2];
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
