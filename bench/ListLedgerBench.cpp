// `hush-warden list` of 20 records, each chosen for a folder of its own that answers, from the
// command to its last line: the tool's own code against the real management server on a real
// socket (the peer check replaced, as the command's tests do), each run a process of its own
// as each `list` is, its folders judged by the build's worker program, and the runs' shared
// record of their looks kept in a folder on a disk (the runtime folder given to the tool).
// Wall: from the run's fork to its end. CPU: user+sys of the run and of every worker it
// started (this process reaps them, as their subreaper). Median of RUNS, and the first and
// third quartile; printed, never judged.
//
//   hw_list_ledger_bench WORKER_PROGRAM FOLDER [RUNS]
//
// FOLDER: where the scratch home goes, on a disk, not a tmpfs (say under the build tree): a
// rewrite's sync is what a disk makes dear. The same source builds against earlier trees, for
// builds side by side.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/server/ManagementServer.h"
#include "app/work/SerialThreadExecutor.h"
#include "tools/hush-warden/HushwardenCommand.h"
#include "tools/testing/FakeClientServices.h"

// The command's environment is named field by field, only by those every tree since the
// record of stuck looks has: the fields a later tree added are left to their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace hushwarden;
namespace fs = std::filesystem;

constexpr int recordCount = 20;
constexpr long tmpfsMagic = 0x01021994;

class ListHandler final : public ManagementRequestHandler {
public:
    explicit ListHandler(ManagementFinishedPayload payload) : payload_(std::move(payload)) {}
    std::optional<ManagementConnectionAuthorization> authorizeManagementPeer(const LocalPeer& peer) override {
        return ManagementConnectionAuthorization{.peerPID = peer.pid(), .peerUserID = peer.userID(), .context = {}};
    }
    void handleManagementRequest(ManagementPreflightRequest preflight, ManagementConnectionAuthorization,
                                 ManagementConnectionLiveness, ManagementReply reply) override {
        reply.send(ManagementFinishedResponse::make(preflight.requestID, ManagementResponseCode::ok, payload_));
    }

private:
    ManagementFinishedPayload payload_;
};

class CountingStreams final : public CommandStreams {
public:
    void writeOut(std::string_view text) override { out += text; }
    void writeErr(std::string_view text) override { err += text; }
    [[nodiscard]] bool outIsTerminal() const override { return false; }
    std::string out;
    std::string err;
};

struct Figures {
    double wallMs = 0;
    double cpuMs = 0;
};

double ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

void printQuartiles(const char* what, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) { return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))]; };
    std::printf("%-12s median %8.2f ms   quartiles %8.2f .. %8.2f ms\n", what, at(0.5), at(0.25), at(0.75));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s WORKER_PROGRAM FOLDER [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string worker = argv[1];
    const int runs = argc > 3 ? std::atoi(argv[3]) : 30;
    struct statfs where {};
    if (::statfs(argv[2], &where) != 0) {
        std::perror("statfs");
        return 2;
    }
    if (where.f_type == tmpfsMagic) std::fprintf(stderr, "note: %s is a tmpfs, where a sync costs nothing\n", argv[2]);
    std::string home = std::string(argv[2]) + "/hw-list-ledger-XXXXXX";
    if (::mkdtemp(home.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    home = fs::canonical(home).string();
    const std::string runtime = home + "/run";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    std::vector<ManagementRecordMetadata> records;
    for (int i = 0; i < recordCount; ++i) {
        const std::string path = home + "/project-" + std::to_string(i);
        fs::create_directory(path);
        std::ofstream(path + "/.env.warden") << "API_KEY\n";
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0) return 2;
        const ManagementResolvedFolder folder{.path = path, .deviceID = static_cast<std::uint64_t>(status.st_dev),
                                              .inode = static_cast<std::uint64_t>(status.st_ino)};
        records.push_back(ManagementRecordMetadata::make(ManagementRecordReference("r" + std::to_string(i)), "API_KEY",
                                                         ManagementRequestedScope::exactFolders({path}, {folder}), 1,
                                                         0, true));
    }

    // The server in a process of its own, and not this one's child (started through one that
    // ends at once): the runs are forked from a process of one thread, and every process this
    // one reaps is a run or a worker a run left.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return 2;
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) return 2;
    const pid_t middle = ::fork();
    if (middle == 0) {
        if (::fork() != 0) ::_exit(0);
        ::close(stop[1]);
        ManagementServerOptions options;
        options.folderPath = home + "/app";
        ManagementServer server(std::make_shared<ListHandler>(ManagementFinishedPayload::list(records)),
                                std::make_shared<SerialThreadExecutor>(), options);
        server.start();
        (void)!::write(ready[1], "r", 1);
        char end = 0;
        (void)!::read(stop[0], &end, 1);
        ::_exit(0);
    }
    ::close(stop[0]);
    ::close(ready[1]);
    (void)::waitpid(middle, nullptr, 0);
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    std::vector<double> wall;
    std::vector<double> cpu;
    // One more than asked: the first, which makes the ledger's folder and file, is not counted.
    for (int run = 0; run <= runs; ++run) {
        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0) return 2;
        const auto began = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(output[0]);
            testing::FakeClientClock clock;
            testing::CountingLauncher launcher;
            testing::ScriptedPeerCheck peerCheck(true);
            CountingStreams streams;
            HushwardenCommand command({.managementSocketPath = home + "/app/management-v1.sock",
                                       .services = ClientServices{clock, launcher, peerCheck},
                                       .parentProcessID = [] { return 4242; },
                                       .homeDirectory = home,
                                       .folderWorkerProgram = worker,
                                       .runtimeFolderPath = runtime},
                                      streams);
            const int status = command.main({"list"});
            const auto active = static_cast<std::size_t>(std::count(streams.out.begin(), streams.out.end(), '\n'));
            const std::string said = std::to_string(status) + " " + std::to_string(active) + " " + streams.err;
            (void)!::write(output[1], said.data(), said.size());
            ::_exit(0);
        }
        ::close(output[1]);
        std::string said;
        char buffer[512];
        for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
        ::close(output[0]);
        rusage usage {};
        int status = 0;
        (void)::wait4(child, &status, 0, &usage);
        const auto ended = std::chrono::steady_clock::now();
        double used = ms(usage.ru_utime) + ms(usage.ru_stime);
        // The workers the run left to end: killed at its end, reaped here.
        for (pid_t left; (left = ::wait4(-1, &status, 0, &usage)) > 0;) used += ms(usage.ru_utime) + ms(usage.ru_stime);
        if (said != "0 " + std::to_string(recordCount + 1) + " ") {
            std::fprintf(stderr, "a list did not judge every folder: %s\n", said.c_str());
            return 1;
        }
        if (run == 0) continue;
        wall.push_back(std::chrono::duration<double, std::milli>(ended - began).count());
        cpu.push_back(used);
    }
    ::close(stop[1]);
    std::printf("hush-warden list, %d records, ledger on %s (%d runs)\n", recordCount,
                where.f_type == tmpfsMagic ? "tmpfs" : "disk", runs);
    printQuartiles("wall", wall);
    printQuartiles("cpu user+sys", cpu);
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return 0;
}
