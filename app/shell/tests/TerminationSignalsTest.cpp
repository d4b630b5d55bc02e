// SIGTERM against a program whose main thread is busy writing the stores, in a real process
// on real files: it ends within the bound a session's end allows, its socket file goes, and
// the stores it was writing open and verify afterwards. A main thread that answers ends in
// order instead, and so does a program whose file work waits for good. A main thread waiting
// in a mount that never answers still lets a new start proceed within the bound, and own the
// application's name on the session bus.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "app/server/LocalSocketListener.h"
#include "app/shell/ApplicationBus.h"
#include "app/shell/TerminationSignals.h"
#include "core/activity/SecureAuditLogStore.h"
#include "core/model/ApplicationInstanceLock.h"
#include "core/store/SecureSecretStore.h"
#include "platform/desktop/testing/FakeFolderPortal.h"
#include "tests/testkit/Computer.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/SilentFuseMount.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using namespace std::chrono_literals;

const SecureSecretStore::RevalidationCheck noCheck = [] {};
constexpr const char* socketName = "test.sock";

struct OnDisk : testing::RealDiskComputer {
    std::unique_ptr<SecureSecretStore> secrets() {
        return std::make_unique<SecureSecretStore>(items, deviceKeys, authenticator, home.openSupportRoot());
    }
    std::unique_ptr<SecureAuditLogStore> log() {
        return std::make_unique<SecureAuditLogStore>(items, deviceKeys, authenticator, home.openSupportRoot(),
                                                     SecureAuditLogStore::systemClock());
    }
    [[nodiscard]] std::string socketFolder() const { return home.supportRoot() + "/run"; }
    [[nodiscard]] bool socketFileExists() const {
        struct stat status {};
        return ::lstat((socketFolder() + "/" + socketName).c_str(), &status) == 0;
    }
};

struct MainThreadCase {
    const char* label;
    // Whether the main thread keeps writing and never looks at the request to quit.
    bool busy;
    // The exit status the end gives.
    int status;
};

void PrintTo(const MainThreadCase& row, std::ostream* out) { *out << row.label; }

class TerminationWithAMainThread : public ::testing::TestWithParam<MainThreadCase> {};

TEST_P(TerminationWithAMainThread, EndsWithinTheBoundAndTheStoresVerify) {
    const MainThreadCase& row = GetParam();
    OnDisk disk;
    const testing::Pipe ready = testing::makePipe();

    // Every store is first opened in the child: a store the parent had used would carry the
    // parent's worker threads' locks, in whatever state the fork caught them, into the child.
    testing::ForkedChild child = testing::ForkedChild::start([&] {
        {
            disk.authenticator.willSucceed();
            (void)disk.secrets()->create({.name = "API_TOKEN", .value = SecretBytes::copyOf("first")}, "add",
                                         noCheck);
            disk.log()->ensureInitialized();
        }
        std::atomic<bool> asked{false};
        const TerminationSignals watcher([&] { asked = true; });
        LocalSocketListener listener({.folderPath = disk.socketFolder(), .socketName = socketName},
                                     std::make_shared<ConnectionSlots>(1, 10s, 1s),
                                     [](UniqueFd&, ConnectionSlots::Slot&) {});
        listener.start();
        const auto secrets = disk.secrets();
        const auto log = disk.log();
        disk.authenticator.willSucceed(1'000'000);
        SecretMetadata current = secrets->listSecrets().at(0);
        if (row.busy) (void)testing::sendByte(ready.write, 'r');
        // The busy main thread writes until it is ended from outside. The other one writes
        // once and then waits for the request as an event loop does, so how long a write takes
        // on a loaded machine never decides which end it gets; it leaves as main would after
        // its event loop.
        for (int round = 0; row.busy || round == 0; ++round) {
            current = secrets->update(
                {.edited = current, .value = SecretBytes::copyOf(std::string(4000, static_cast<char>('a' + round % 26)))},
                "update", noCheck);
            log->recordEnvironmentRelease(AuditAccessScope::global(), {"API_TOKEN"});
        }
        (void)testing::sendByte(ready.write, 'r');
        while (!asked) std::this_thread::sleep_for(10ms);
        listener.stop();
        return 0;
    });
    ASSERT_TRUE(child.started());
    ASSERT_EQ(testing::receiveByte(ready.read), std::optional<char>('r')) << row.label << ": the writer did not start";
    // Well inside its writes, for the busy one, when the signal comes.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(disk.socketFileExists()) << row.label;

    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    // The bound is 3 s. The limit leaves room for a loaded machine: the busy writer never
    // ends without the bound, so any end at all is the bound's.
    ASSERT_TRUE(child.endsWithin(30s)) << row.label << ": still running 30 s after SIGTERM";
    EXPECT_EQ(child.wait(), std::optional<int>(row.status)) << row.label;
    EXPECT_FALSE(disk.socketFileExists()) << row.label << ": the socket file was left behind";

    // What the writer committed opens and verifies: the variable with one of its values,
    // and the whole history of the log.
    const auto secrets = disk.secrets();
    const std::vector<SecretMetadata> listed = secrets->listSecrets();
    ASSERT_EQ(listed.size(), 1U) << row.label;
    disk.authenticator.willSucceed();
    const std::string value(secrets->reveal(listed[0], "reveal").exposeText());
    EXPECT_TRUE(value == "first" || (value.size() == 4000 && value.find_first_not_of(value[0]) == std::string::npos))
        << row.label << ": a value no write made";
    const auto log = disk.log();
    log->ensureInitialized();
    disk.authenticator.willSucceed();
    EXPECT_NO_THROW((void)log->unlock("verify the activity history", Uuid::random())) << row.label;
    disk.authenticator.willSucceed();
    EXPECT_NO_THROW(log->recordEnvironmentRelease(AuditAccessScope::global(), {"AFTER"})) << row.label;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TerminationWithAMainThread,
    ::testing::Values(MainThreadCase{"a busy main thread is not waited for", true,
                                     TerminationSignals::forcedExitStatus(SIGTERM)},
                      MainThreadCase{"a main thread that answers ends in order", false, 0}),
    [](const auto& row) { return std::string(row.param.busy ? "Busy" : "Answering"); });

struct StuckFileWorkCase {
    const char* label;
    bool bySignal;  // SIGTERM, as at a log-out; else the event loop is quit, as by the tray's Quit
};

void PrintTo(const StuckFileWorkCase& row, std::ostream* out) { *out << row.label; }

// Whether a new start could take the instance lock in `folder` now: a non-blocking exclusive
// flock on its file succeeds (and is let go at once).
bool instanceLockIsFree(const std::string& folder) {
    const UniqueFd file(::open((folder + "/" + std::string(ApplicationInstanceLock::lockFileName())).c_str(),
                               O_RDONLY | O_CLOEXEC));
    return file.valid() && ::flock(file.get(), LOCK_EX | LOCK_NB) == 0;
}

// The threads of process `pid` that would take a termination signal, by their SigBlk line in
// /proc (the signals each thread blocks, bit n-1 for signal n). A thread that ended between
// the listing and the read is left out.
std::vector<std::string> threadsTakingTerminationSignals(pid_t pid) {
    std::vector<std::string> taking;
    std::error_code failed;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", failed)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (!line.starts_with("SigBlk:")) continue;
            const std::uint64_t blocked = std::stoull(line.substr(7), nullptr, 16);
            for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
                if ((blocked & (std::uint64_t{1} << (signal - 1))) == 0) {
                    taking.push_back(task.path().filename().string() + " takes signal " + std::to_string(signal));
                }
            }
        }
    }
    if (failed) taking.push_back("no threads listed: " + failed.message());
    return taking;
}

bool socketIsGone(const std::string& folder) {
    struct stat status {};
    return ::lstat((folder + "/test.sock").c_str(), &status) != 0 && errno == ENOENT;
}

// Whether the application's name on the bus at `address` has an owner, as dbus-send reads it;
// nothing, with `said` holding the answer, when the bus did not answer.
std::optional<bool> nameHasOwner(const std::string& address, std::string& said) {
    said = testing::commandOutput("dbus-send --bus='" + address +
                                  "' --print-reply --reply-timeout=10000 --dest=org.freedesktop.DBus "
                                  "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:" +
                                  ApplicationBus::serviceName + " 2>&1");
    if (said.find("boolean true") != std::string::npos) return true;
    if (said.find("boolean false") != std::string::npos) return false;
    return std::nullopt;
}

// This process's environment for the program, with DBUS_SESSION_BUS_ADDRESS set to `busAddress`
// alone: without one, the program never meets the bus of the desktop the test runs in.
std::vector<std::string> environmentWithBus(const std::string& busAddress) {
    static constexpr std::string_view variable = "DBUS_SESSION_BUS_ADDRESS=";
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with(variable)) variables.emplace_back(*entry);
    }
    if (!busAddress.empty()) variables.push_back(std::string(variable) + busAddress);
    return variables;
}

// The program that holds the lock and a socket in `folder` and waits in `path` (`mode`: on the
// file pool, or on its main thread), with its standard input and output piped to the test; and
// the application's bus name on the bus at `busAddress` when one is given.
struct StuckProgram {
    testing::Pipe input = testing::makePipe();
    testing::Pipe output = testing::makePipe();
    // Made before the fork: the child of a process with threads may not allocate.
    std::vector<std::string> environment;
    std::vector<char*> environmentPointers;
    testing::ForkedChild child;

    StuckProgram(const char* mode, const std::string& path, const std::string& folder,
                 const std::string& busAddress = {})
        : environment(environmentWithBus(busAddress)),
          environmentPointers(pointersTo(environment)),
          child(testing::ForkedChild::start([&] {
              if (::dup2(input.read.get(), STDIN_FILENO) < 0 || ::dup2(output.write.get(), STDOUT_FILENO) < 0) {
                  return 126;
              }
              const char* const arguments[] = {HUSHWARDEN_STUCK_FILE_WORK, mode, path.c_str(), folder.c_str(),
                                               nullptr};
              ::execve(HUSHWARDEN_STUCK_FILE_WORK, const_cast<char* const*>(arguments), environmentPointers.data());
              return 126;
          })) {
        input.read.reset();
        output.write.reset();
    }

    static std::vector<char*> pointersTo(std::vector<std::string>& strings) {
        std::vector<char*> pointers;
        for (std::string& text : strings) pointers.push_back(text.data());
        pointers.push_back(nullptr);
        return pointers;
    }
};

// Asks the program to end the row's way: SIGTERM, or a byte that quits its event loop.
void askToEnd(StuckProgram& program, const StuckFileWorkCase& row) {
    if (row.bySignal) {
        ASSERT_EQ(::kill(program.child.pid(), SIGTERM), 0) << row.label;
    } else {
        ASSERT_TRUE(testing::sendByte(program.input.write, 'q')) << row.label;
    }
}

// Every end is judged twice: asked in order, and by a termination signal.
const auto kEndRows =
    ::testing::Values(StuckFileWorkCase{"quit in order", false}, StuckFileWorkCase{"SIGTERM", true});
std::string endRowName(const ::testing::TestParamInfo<StuckFileWorkCase>& row) {
    return row.param.bySignal ? "Signal" : "Quit";
}

class EndWithStuckFileWork : public ::testing::TestWithParam<StuckFileWorkCase> {};

// A program whose file-pool task waits for good (a FIFO that nothing writes to stands for a
// mount that stopped answering), run to its end as the application is: asked to end either
// way, it ends in order, and the task it cannot join does not hold it. Before, the pool's
// destructor waited for the task after the bound was gone, and the process stayed.
TEST_P(EndWithStuckFileWork, EndsInOrderAndDoesNotWaitForTheTask) {
    const StuckFileWorkCase& row = GetParam();
    const testing::TempDirectory folder;
    const std::string fifo = folder / ".env.warden";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    StuckProgram program("pool", fifo, folder.path());
    ASSERT_TRUE(program.child.started());
    ASSERT_EQ(testing::receiveByte(program.output.read), std::optional<char>('w'))
        << row.label << ": the task did not start";
    EXPECT_FALSE(instanceLockIsFree(folder.path())) << row.label;
    // No thread takes a termination signal, the one waiting for good included: were one to take
    // it, the call it waits in would be interrupted, or, on a mount whose server has gone, it
    // would not come back to run a handler at all. Only the watcher reads them, from its
    // descriptor.
    EXPECT_EQ(threadsTakingTerminationSignals(program.child.pid()), std::vector<std::string>()) << row.label;
    askToEnd(program, row);
    // Far beyond the bound: a process that waits for its task never ends at all.
    ASSERT_TRUE(program.child.endsWithin(30s)) << row.label << ": still running 30 s after being asked to end";
    EXPECT_EQ(program.child.wait(), std::optional<int>(0)) << row.label << ": not the orderly end";
    EXPECT_TRUE(instanceLockIsFree(folder.path())) << row.label;
    EXPECT_TRUE(socketIsGone(folder.path())) << row.label;
}

INSTANTIATE_TEST_SUITE_P(Rows, EndWithStuckFileWork,
                         kEndRows, endRowName);

class EndWithAWriteAboutToFinish : public ::testing::TestWithParam<StuckFileWorkCase> {};

// A write into a folder, through a temporary beside the file, in progress when the end comes:
// it finishes within the end's grace, and neither the temporary nor a half-made file is left.
// Before, the end's _exit cut it wherever it stood.
TEST_P(EndWithAWriteAboutToFinish, FinishesAndLeavesNoTemporary) {
    const StuckFileWorkCase& row = GetParam();
    const testing::TempDirectory folder;
    testing::makeDirectory(folder / "project");
    const std::string file = folder / "project/.env.warden";
    StuckProgram program("finishing", file, folder.path());
    ASSERT_TRUE(program.child.started());
    ASSERT_EQ(testing::receiveByte(program.output.read), std::optional<char>('w'))
        << row.label << ": the write did not start";
    askToEnd(program, row);
    ASSERT_TRUE(program.child.endsWithin(30s)) << row.label;
    EXPECT_EQ(program.child.wait(), std::optional<int>(0)) << row.label;
    struct stat status {};
    EXPECT_EQ(::lstat(file.c_str(), &status), 0) << row.label << ": the write was cut";
    EXPECT_NE(::lstat((file + ".new").c_str(), &status), 0) << row.label << ": the temporary was left";
}

INSTANTIATE_TEST_SUITE_P(Rows, EndWithAWriteAboutToFinish,
                         kEndRows, endRowName);

class EndWithNoFileWorkLeft : public ::testing::TestWithParam<StuckFileWorkCase> {};

// The pool's work done before the end comes: the end is the usual one, and an object that
// outlives the application object is destroyed, as every other one is (the stores' locks and
// buffers among them). The end that leaves at once is for work that cannot be joined only.
TEST_P(EndWithNoFileWorkLeft, RunsTheDestructors) {
    const StuckFileWorkCase& row = GetParam();
    const testing::TempDirectory folder;
    const std::string mark = folder / "destroyed";
    StuckProgram program("done", mark, folder.path());
    ASSERT_TRUE(program.child.started());
    ASSERT_EQ(testing::receiveByte(program.output.read), std::optional<char>('w'))
        << row.label << ": the task did not run";
    askToEnd(program, row);
    ASSERT_TRUE(program.child.endsWithin(30s)) << row.label;
    EXPECT_EQ(program.child.wait(), std::optional<int>(0)) << row.label;
    struct stat status {};
    EXPECT_EQ(::lstat(mark.c_str(), &status), 0) << row.label << ": the destructors did not run";
    EXPECT_TRUE(instanceLockIsFree(folder.path())) << row.label;
}

INSTANTIATE_TEST_SUITE_P(Rows, EndWithNoFileWorkLeft,
                         kEndRows, endRowName);

// The main thread itself waits on a mount whose server has read its request and will never
// answer: no handler can run on it, and even the end's SIGKILL leaves it in the kernel, which
// then keeps the process's descriptors, its bus connection among them. SIGTERM, as at a
// log-out, must still let a new start proceed within the bound: the lock free, the socket gone
// and the application's name on the session bus free for it to own, while the program itself
// has not ended. Before, the signal went to the waiting main thread and the watcher never began
// its bound; an end that relied on the kernel closing the descriptors left the lock held; and
// the name stayed with the connection the stuck thread kept.
TEST(EndWithTheMainThreadInASilentMount, SigtermFreesTheLockTheSocketAndTheBusNameWithinTheBound) {
    const testing::TempDirectory folder;
    const std::string share = folder / "share";
    testing::makeDirectory(share);
    testing::PrivateSessionBus bus;
    ASSERT_TRUE(bus.started()) << "dbus-daemon did not start";
    const std::string busAddress = bus.address().toStdString();
    // Declared before the mount, so that a failed check ends the connection, and with it the
    // wait, before the program is reaped.
    std::optional<StuckProgram> program;
    std::string whyNot;
    std::unique_ptr<testing::SilentFuseMount> mount = testing::SilentFuseMount::mount(share, whyNot);
    if (!mount) GTEST_SKIP() << whyNot;
    program.emplace("main", share + "/project", folder.path(), busAddress);
    ASSERT_TRUE(program->child.started());
    ASSERT_EQ(testing::receiveByte(program->output.read), std::optional<char>('w'))
        << "the program did not start (or could not claim the bus name)";
    // In the server's hands now: the main thread can no longer leave the call.
    ASSERT_TRUE(mount->waitForRequests(1)) << "the main thread's stat never reached the mount";
    ASSERT_FALSE(instanceLockIsFree(folder.path()));
    ASSERT_FALSE(socketIsGone(folder.path()));
    std::string said;
    ASSERT_EQ(nameHasOwner(busAddress, said), std::optional<bool>(true)) << "the bus said: " << said;
    EXPECT_EQ(threadsTakingTerminationSignals(program->child.pid()), std::vector<std::string>());

    ASSERT_EQ(::kill(program->child.pid(), SIGTERM), 0);
    // The bound is 3 s; the limit leaves room for a slow machine.
    EXPECT_TRUE(testing::eventually([&] { return instanceLockIsFree(folder.path()); }))
        << "a new start would still find the lock held";
    EXPECT_TRUE(testing::eventually([&] { return socketIsGone(folder.path()); })) << "the socket file was left";
    EXPECT_TRUE(testing::eventually([&] { return nameHasOwner(busAddress, said) == std::optional<bool>(false); }))
        << "a new start would find the bus name still owned; the bus said: " << said;
    // Still there, its main thread in the mount and its connection open: the name went because
    // the forced end let go of it, not with the program.
    EXPECT_FALSE(program->child.endsWithin(0ms)) << "the program ended while its main thread was in the mount";

    // The connection's end lets the main thread go, and the process with it.
    mount.reset();
    ASSERT_TRUE(program->child.endsWithin(30s));
    EXPECT_EQ(program->child.wait(), std::optional<int>(TerminationSignals::forcedExitStatus(SIGTERM)));
}

}  // namespace
}  // namespace hushwarden
