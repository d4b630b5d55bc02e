// The import of a project's dotenv files as the application model runs it around the
// store's batch import: the plan of 256 variables, and the re-check of the folder and its
// files that the import runs once after the prompt and once before each record's commit
// (257 times for 256 variables). BM_BatchImport256 of the store bench is the rest.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "app/folders/DotEnvImporter.h"

namespace hushwarden {
namespace {

namespace fs = std::filesystem;

// A private project folder below a private scratch root, with one ".env" of 256 typical
// tokens (48 characters each).
struct Project {
    std::string root;
    std::string folder;

    Project() {
        const char* base = std::getenv("TMPDIR");
        root = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/hw-dotenv-import-XXXXXX";
        if (::mkdtemp(root.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root = fs::canonical(root).string();
        folder = root + "/project";
        fs::create_directory(folder);
        ::chmod(folder.c_str(), 0700);
        std::ofstream out(folder + "/.env");
        for (int i = 0; i < 256; ++i) {
            out << "BENCH_VARIABLE_" << i << "=" << std::string(48, static_cast<char>('a' + i % 26)) << "\n";
        }
        out.close();
        ::chmod((folder + "/.env").c_str(), 0600);
    }
    ~Project() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

void BM_DotEnvPlan256(benchmark::State& state) {
    const Project project;
    for (auto _ : state) {
        const DotEnvImportPlan plan = DotEnvImporter::plan(project.folder, project.root);
        benchmark::DoNotOptimize(plan.variables.data());
    }
}
BENCHMARK(BM_DotEnvPlan256)->Unit(benchmark::kMillisecond);

// One re-check; an import of 256 variables runs 257.
void BM_DotEnvRevalidate256(benchmark::State& state) {
    const Project project;
    const DotEnvImportPlan plan = DotEnvImporter::plan(project.folder, project.root);
    for (auto _ : state) DotEnvImporter::revalidate(plan);
}
BENCHMARK(BM_DotEnvRevalidate256)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hushwarden
