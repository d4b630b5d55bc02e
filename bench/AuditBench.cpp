// The cost of recording one shell release in the activity log, on the real item store and
// device keys, for logs of growing length (up to 90 days at 100 releases a day). Every
// release a shell receives waits for this.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/activity/AuditRecordWorkers.h"
#include "core/activity/testing/AuditStoreTestSupport.h"
#include "core/activity/SecureAuditLogStore.h"
#include "core/model/Date.h"
#include "core/model/HushwardenPaths.h"
#include "platform/files/SafeFiles.h"
#include "platform/auth/ScriptedDeviceOwnerAuthenticator.h"
#include "core/model/DeviceKeyItemServices.h"
#include "platform/devicekeys/WrappedDeviceKeyBackend.h"
#include "platform/keychain/FileItemStore.h"
#include "platform/session/FakeSessionLockState.h"

namespace hushwarden {
namespace {

// A scratch home with its support root, removed afterwards. Put TMPDIR on the disk the
// log will live on: every release waits for that disk's fsync twice.
class ScratchHome {
public:
    ScratchHome() {
        const char* base = std::getenv("TMPDIR");
        path_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/hushwarden-bench-XXXXXX";
        if (::mkdtemp(path_.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = std::filesystem::canonical(path_).string();
        std::filesystem::create_directories(layout().supportRootDirectory());
        for (std::string p = layout().supportRootDirectory(); p.size() > path_.size();
             p = std::filesystem::path(p).parent_path().string()) {
            ::chmod(p.c_str(), 0700);
        }
    }
    ~ScratchHome() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    [[nodiscard]] HushwardenPaths::Layout layout() const { return HushwardenPaths::Layout(path_); }

private:
    std::string path_;
};

// The chain start and `count` releases, spread over the `days` days before now. Within 85
// days the whole history lies inside the 90-day window, so an unlock opens and checks all
// of it and retention has nothing to move.
std::vector<AuditEvent> releases(std::size_t count, double days = 85) {
    const double day = 86400000.0;
    const double now = AuditTimestamp::fromDate(Date::now()).millisecondsSince1970();
    const double start = now - days * day;
    const double step = count > 0 ? days * day / static_cast<double>(count + 1) : 0;
    std::vector<AuditEvent> events;
    events.emplace_back(Uuid::random(), AuditTimestamp::fromMillisecondsSince1970(start),
                        AuditEventKind::auditTrailStarted, std::nullopt, std::nullopt, std::nullopt);
    for (std::size_t i = 0; i < count; ++i) {
        events.emplace_back(Uuid::random(), AuditTimestamp::fromMillisecondsSince1970(start + static_cast<double>(i + 1) * step),
                            AuditEventKind::environmentReleasePrepared, 5, std::nullopt,
                            AuditEventDetail::releasedVariables({"API_TOKEN", "AWS_SECRET_ACCESS_KEY", "DATABASE_URL",
                                                                 "GITHUB_TOKEN", "SENTRY_DSN"},
                                                                AuditAccessScope::global()));
    }
    return events;
}

struct BenchLog {
    explicit BenchLog(std::size_t records, double days = 85)
        : items(SafeFiles::openAbsoluteDirectory(home.layout().supportRootDirectory())),
          deviceKeys(SafeFiles::openAbsoluteDirectory(home.layout().supportRootDirectory()), lockState,
                     wrappedKeysIn(items, deviceKeyItemServices)) {
        open()->ensureInitialized();
        if (records > 1) {
            audit_test::plantHistory(items, deviceKeys, home.layout().auditLogPath(), releases(records - 1, days));
        }
    }
    std::unique_ptr<SecureAuditLogStore> open() {
        return std::make_unique<SecureAuditLogStore>(items, deviceKeys, authenticator,
                                                     SafeFiles::openAbsoluteDirectory(home.layout().supportRootDirectory()));
    }

    ScratchHome home;
    FileItemStore items;
    testing::FakeSessionLockState lockState{false};
    WrappedDeviceKeyBackend deviceKeys;
    testing::ScriptedDeviceOwnerAuthenticator authenticator;
};

// One release as a shell start records it, in a store that has run before.
void BM_RecordRelease(benchmark::State& state) {
    BenchLog log(static_cast<std::size_t>(state.range(0)));
    const auto store = log.open();
    store->ensureInitialized();
    for (auto _ : state) {
        store->recordEnvironmentRelease(AuditAccessScope::global(), {"API_TOKEN", "DATABASE_URL"});
    }
}
BENCHMARK(BM_RecordRelease)
    ->Arg(1)
    ->Arg(1000)
    ->Arg(9000)
    ->Arg(16000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);

// The same for the log sizes a shell meets in daily use (empty, a few days, nearly full),
// with enough releases per run that a profile of it is the release and not the setup:
// run under `perf record --call-graph dwarf` for where one release's time goes.
void BM_RecordReleaseSteady(benchmark::State& state) {
    BenchLog log(static_cast<std::size_t>(state.range(0)));
    const auto store = log.open();
    store->ensureInitialized();
    for (auto _ : state) {
        benchmark::DoNotOptimize(store->recordEnvironmentRelease(
            AuditAccessScope::global(), {"API_TOKEN", "AWS_SECRET_ACCESS_KEY", "DATABASE_URL", "GITHUB_TOKEN", "SENTRY_DSN"}));
    }
}
BENCHMARK(BM_RecordReleaseSteady)
    ->Arg(1)
    ->Arg(700)
    ->Arg(3500)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(500);

// The readiness question the application asks before each release.
void BM_RequiresActivityVerification(benchmark::State& state) {
    BenchLog log(static_cast<std::size_t>(state.range(0)));
    const auto store = log.open();
    store->ensureInitialized();
    for (auto _ : state) benchmark::DoNotOptimize(store->requiresActivityVerification());
}
BENCHMARK(BM_RequiresActivityVerification)
    ->Arg(1)
    ->Arg(1000)
    ->Arg(9000)
    ->Arg(16000)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(500);

// The first start of the application: the whole chain checked once against its head.
void BM_FirstStart(benchmark::State& state) {
    BenchLog log(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) log.open()->ensureInitialized();
    // Run under `taskset -c N` for the figure on one core.
    state.counters["threads"] = static_cast<double>(auditRecordWorkerCount());
}
BENCHMARK(BM_FirstStart)->Arg(1)->Arg(9000)->Unit(benchmark::kMillisecond)->Iterations(5);

// Opening the history: the chain checked against its head, the owner asked (approved at
// once here), every entry decrypted and checked, spread over the processors the program
// may run on. Nothing is old enough to be moved.
void BM_Unlock(benchmark::State& state) {
    BenchLog log(static_cast<std::size_t>(state.range(0)));
    log.open()->ensureInitialized();
    for (auto _ : state) {
        const auto store = log.open();
        log.authenticator.willSucceed();
        const AuditUnlockResult result = store->unlock("open the activity history", Uuid::random());
        if (result.events.size() != static_cast<std::size_t>(state.range(0))) {
            state.SkipWithError("wrong history");
            break;
        }
        benchmark::DoNotOptimize(result.events.data());
    }
    state.counters["threads"] = static_cast<double>(auditRecordWorkerCount());
}
BENCHMARK(BM_Unlock)->Arg(9000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The unlock of a log in daily use after its first 90 days: the history spans 95 days,
// so the entries of the oldest five move out and the rest is written anew as the new
// chain, sealed, checked and opened again. One unlock per log: the next finds nothing
// to move.
void BM_UnlockMovingOldEntries(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        BenchLog log(static_cast<std::size_t>(state.range(0)), 95);
        log.open()->ensureInitialized();
        const auto store = log.open();
        log.authenticator.willSucceed();
        state.ResumeTiming();
        const AuditUnlockResult result = store->unlock("open the activity history", Uuid::random());
        if (result.retentionStatus != AuditRetentionStatus::applied) {
            state.SkipWithError("nothing moved");
            break;
        }
        benchmark::DoNotOptimize(result.events.data());
    }
    state.counters["threads"] = static_cast<double>(auditRecordWorkerCount());
}
BENCHMARK(BM_UnlockMovingOldEntries)->Arg(9000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace hushwarden
