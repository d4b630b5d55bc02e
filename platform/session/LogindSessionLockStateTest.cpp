// The logind reader against a logind of our own: a private dbus-daemon with a fake
// org.freedesktop.login1 that serves exactly the sessions a case describes. The real
// system bus is only asked in a way that holds on any machine.

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base/UniqueFd.h"
#include "platform/session/FakeSessionLockState.h"
#include "platform/session/LogindSessionLockState.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

// The state is read through a const base reference, so the virtual call is what gets tested, and a
// change made through the object must show there.
TEST(FakeSessionLockState, AnswersWhatTheTestSet) {
    testing::FakeSessionLockState state(true);
    const SessionLockState& asInterface = state;
    EXPECT_TRUE(asInterface.isLocked());
    state.setLocked(false);
    EXPECT_FALSE(asInterface.isLocked());
}

// The first address is well formed but names a socket nobody made in the fresh directory; the
// second cannot be parsed as an address. Both failures must come back as true, not as an
// exception, since isLocked is noexcept.
TEST(LogindSessionLockState, UnreachableBusCountsAsLocked) {
    testing::TempDirectory home;
    EXPECT_TRUE(LogindSessionLockState("unix:path=" + (home / "no-bus-here")).isLocked());
    EXPECT_TRUE(LogindSessionLockState("not a bus address").isLocked());
}

TEST(LogindSessionLockState, ThisMachineWithoutSystemBusCountsAsLocked) {
    struct stat st {};
    // The path is the one the default constructor connects to. If anything exists there, the
    // answer depends on the machine, so the test asserts only when the path cannot be found.
    if (::stat("/run/dbus/system_bus_socket", &st) == 0) {
        GTEST_SKIP() << "this machine has a system bus; its desktop's lock state is not ours to assert";
    }
    EXPECT_TRUE(LogindSessionLockState().isLocked());
}

// A dbus-daemon of our own, stopped with the fixture.
class PrivateBus {
public:
    // Writes the configuration, forks the daemon with its stdout on a pipe and reads the address
    // it prints. A constructor cannot return a result, so every early return leaves address_
    // empty, and PrivateLogind::SetUp turns that into a failure.
    explicit PrivateBus(const testing::TempDirectory& home) {
        const std::string config = home / "bus.conf";
        testing::writeFile(config,
                           "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path=" +
                               (home / "bus") +
                               "</listen><auth>EXTERNAL</auth>"
                               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        // Both ends close on exec. The copy that dup2 puts on stdout does not carry that flag, so
        // it is the one pipe descriptor the daemon keeps.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        UniqueFd readEnd(fds[0]);
        UniqueFd writeEnd(fds[1]);
        // The argument strings and argv are built before the fork, so the child has nothing to
        // allocate and calls just dup2, execv and _exit. argv holds pointers into configArg and
        // daemon, which must therefore stay unchanged until execv.
        std::string configArg = "--config-file=" + config;
        std::string daemon = HW_DBUS_DAEMON;
        std::vector<char*> argv{daemon.data(), configArg.data(), const_cast<char*>("--nofork"),
                                const_cast<char*>("--print-address=1"), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            // The child leaves through _exit, so it neither runs the test program's exit handlers
            // nor flushes a second copy of its buffered output.
            if (::dup2(writeEnd.get(), STDOUT_FILENO) < 0) ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // The parent must give up its write end: while it is open, a daemon that died early would
        // never show as end of file, and the loop below would sit out its timeout.
        writeEnd.reset();
        // The daemon prints its address once it listens.
        char buffer[512];
        std::string line;
        // The address may arrive in pieces, so reads are collected up to the first newline. Each
        // poll waits at most 10000 ms; a timeout, an error or end of file returns with address_
        // still empty.
        while (line.find('\n') == std::string::npos) {
            pollfd p{readEnd.get(), POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return;
            const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
            if (n <= 0) return;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        address_ = line.substr(0, line.find('\n'));
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    ~PrivateBus() {
        // After a failed fork pid_ is -1, and kill(-1, ...) would signal every process this user
        // may signal. The guard also covers a return before the fork, where pid_ still has its
        // initial -1.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        // Waiting reaps the child, so no zombie is left behind, and a wait interrupted by a signal
        // is taken up again.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }

    [[nodiscard]] const std::string& address() const noexcept { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// The cases fill this by position: {"c1", true, "x11", false, true} is our own x11 session,
// unlocked, whose hint is sent as text.
struct FakeSessionSetup {
    const char* id;
    bool ownUser;
    const char* type;
    bool locked;
    bool lockedHintAsText = false;   // a LockedHint of the wrong type
};

// Object path elements allow only letters, digits and underscores, and sd-bus also escapes a
// leading digit: id "2" under the session prefix ends in "/_32", uid 1000 under the user prefix in
// "/_31000". The encoded string belongs to the caller and is freed after the copy.
std::string objectPath(const char* prefix, const std::string& id) {
    char* encoded = nullptr;
    if (sd_bus_path_encode(prefix, id.c_str(), &encoded) < 0) throw std::bad_alloc();
    std::string path = encoded;
    std::free(encoded);
    return path;
}

// Any uid but our own will do: root gets 1000, everyone else gets 0.
std::uint32_t otherUid() { return ::getuid() == 0 ? 1000 : 0; }

// org.freedesktop.login1 as far as the reader uses it: GetSessionByPID, GetUser,
// User.Display and the session properties User, Type and LockedHint.
class FakeLogind {
public:
    // The test thread changes locked while the bus thread reads it, hence the atomic. The other
    // fields are set before the bus thread starts and stay as they are.
    struct Session {
        std::string id;
        std::string path;
        std::uint32_t uid;
        std::string type;
        std::atomic<bool> locked;
    };

    // The order matters: the objects are registered before the bus name is requested, so whoever
    // finds the name finds the sessions too. The thread starts last, because an sd-bus connection
    // must not be used by two threads at once.
    FakeLogind(const std::string& address, std::optional<FakeSessionSetup> caller, std::optional<FakeSessionSetup> display) {
        sd_bus* raw = nullptr;
        if (sd_bus_new(&raw) < 0) throw std::runtime_error("sd_bus_new");
        bus_ = raw;
        // Marking the connection as a bus client makes sd-bus say Hello to the daemon and get a
        // unique name, without which it could not own a well-known name.
        if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
            sd_bus_start(bus_) < 0) {
            throw std::runtime_error("cannot connect the fake logind");
        }
        userPath_ = objectPath("/org/freedesktop/login1/user", std::to_string(::getuid()));
        caller_ = add(caller);
        display_ = add(display);
        check(sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                       kManager, this));
        check(sd_bus_add_object_vtable(bus_, nullptr, userPath_.c_str(), "org.freedesktop.login1.User", kUser, this));
        check(sd_bus_request_name(bus_, "org.freedesktop.login1", 0));
        // A positive result means something was processed and more may be queued, so the loop goes
        // round without waiting. On 0 it sleeps for at most 50,000 microseconds, so a stop request
        // is noticed within about 50 ms even on a silent bus.
        thread_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                const int r = sd_bus_process(bus_, nullptr);
                if (r < 0) return;
                if (r == 0) sd_bus_wait(bus_, 50'000);
            }
        });
    }
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;
    // The thread is joined before the connection is closed, since until then it may still be
    // inside sd_bus_process or sd_bus_wait on bus_.
    ~FakeLogind() {
        thread_.request_stop();
        thread_.join();
        sd_bus_flush_close_unref(bus_);
    }

    // Null when the case gave no caller session. A test flips the session's locked flag through
    // this pointer while the fake is serving.
    [[nodiscard]] Session* caller() noexcept { return caller_; }

private:
    static void check(int r) {
        if (r < 0) throw std::runtime_error("fake logind setup");
    }

    // No setup gives null, which the handlers below read as "no such session". The raw pointer
    // goes to sd-bus as userdata and back to the constructor; it stays valid when sessions_ grows,
    // because the vector moves the unique_ptrs and not the sessions.
    Session* add(const std::optional<FakeSessionSetup>& setup) {
        if (!setup) return nullptr;
        auto session = std::make_unique<Session>();
        session->id = setup->id;
        session->path = objectPath("/org/freedesktop/login1/session", setup->id);
        session->uid = setup->ownUser ? ::getuid() : otherUid();
        session->type = setup->type;
        session->locked = setup->locked;
        check(sd_bus_add_object_vtable(bus_, nullptr, session->path.c_str(), "org.freedesktop.login1.Session",
                                       setup->lockedHintAsText ? kSessionWithTextHint : kSession, session.get()));
        sessions_.push_back(std::move(session));
        return sessions_.back().get();
    }

    // The reader under test runs in this process, so only our own pid has a session.
    // sd_bus_error_set returns a negative number, which makes sd-bus send the error as the reply.
    static int getSessionByPid(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        auto* self = static_cast<FakeLogind*>(userdata);
        std::uint32_t pid = 0;
        if (sd_bus_message_read(m, "u", &pid) < 0 || self->caller_ == nullptr ||
            pid != static_cast<std::uint32_t>(::getpid())) {
            return sd_bus_error_set(error, "org.freedesktop.login1.NoSessionForPID", "no session for this pid");
        }
        return sd_bus_reply_method_return(m, "o", self->caller_->path.c_str());
    }

    static int getUser(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        auto* self = static_cast<FakeLogind*>(userdata);
        std::uint32_t uid = 0;
        if (sd_bus_message_read(m, "u", &uid) < 0 || uid != ::getuid()) {
            return sd_bus_error_set(error, "org.freedesktop.login1.NoSuchUser", "no such user");
        }
        return sd_bus_reply_method_return(m, "o", self->userPath_.c_str());
    }

    static int display(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                       sd_bus_error*) {
        auto* self = static_cast<FakeLogind*>(userdata);
        // Without a display session the property still has its (so) shape; the path is "/" because
        // D-Bus has no empty object path.
        if (self->display_ == nullptr) return sd_bus_message_append(reply, "(so)", "", "/");
        return sd_bus_message_append(reply, "(so)", self->display_->id.c_str(), self->display_->path.c_str());
    }

    // The userdata here is the Session that add registered, whereas the manager and user handlers
    // get the FakeLogind. Swapping them would compile and cast to the wrong type.
    static int sessionUser(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                           sd_bus_error*) {
        auto* session = static_cast<Session*>(userdata);
        const std::string user = objectPath("/org/freedesktop/login1/user", std::to_string(session->uid));
        return sd_bus_message_append(reply, "(uo)", session->uid, user.c_str());
    }

    static int sessionType(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                           sd_bus_error*) {
        return sd_bus_message_append(reply, "s", static_cast<Session*>(userdata)->type.c_str());
    }

    // sd-bus takes a "b" argument as an int, hence the cast. The flag is loaded at each request,
    // so a change by the test shows in the next answer.
    static int lockedHint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                          sd_bus_error*) {
        return sd_bus_message_append(reply, "b", static_cast<int>(static_cast<Session*>(userdata)->locked.load()));
    }

    // The value goes out as "s", as kSessionWithTextHint declares it. The reply is therefore valid
    // D-Bus, and it is the reader that meets a type it did not expect.
    static int lockedHintText(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                              sd_bus_error*) {
        return sd_bus_message_append(reply, "s", static_cast<Session*>(userdata)->locked.load() ? "true" : "false");
    }

    // sd-bus keeps using these tables after registration, so they are static. The unprivileged
    // flag lets the methods answer without a privilege check on the sender.
    static constexpr sd_bus_vtable kManager[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("GetSessionByPID", "u", "o", getSessionByPid, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetUser", "u", "o", getUser, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    static constexpr sd_bus_vtable kUser[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Display", "(so)", display, 0, 0),
        SD_BUS_VTABLE_END,
    };
    static constexpr sd_bus_vtable kSession[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("User", "(uo)", sessionUser, 0, 0),
        SD_BUS_PROPERTY("Type", "s", sessionType, 0, 0),
        SD_BUS_PROPERTY("LockedHint", "b", lockedHint, 0, 0),
        SD_BUS_VTABLE_END,
    };
    // The same interface and properties as kSession, except that LockedHint has signature "s"; add
    // picks one table or the other for each session.
    static constexpr sd_bus_vtable kSessionWithTextHint[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("User", "(uo)", sessionUser, 0, 0),
        SD_BUS_PROPERTY("Type", "s", sessionType, 0, 0),
        SD_BUS_PROPERTY("LockedHint", "s", lockedHintText, 0, 0),
        SD_BUS_VTABLE_END,
    };

    sd_bus* bus_ = nullptr;
    std::string userPath_;
    std::vector<std::unique_ptr<Session>> sessions_;
    // Both point into sessions_, which owns the sessions, and are null when the case has none.
    Session* caller_ = nullptr;
    Session* display_ = nullptr;
    std::jthread thread_;
};

class PrivateLogind : public ::testing::Test {
protected:
    // A missing daemon skips the test, while one that is installed but never prints an address
    // fails it. Either way gtest does not run the test body.
    void SetUp() override {
        if (std::string(HW_DBUS_DAEMON).empty() || ::access(HW_DBUS_DAEMON, X_OK) != 0) {
            GTEST_SKIP() << "dbus-daemon is not installed; no private bus for a fake logind";
        }
        bus_ = std::make_unique<PrivateBus>(home_);
        ASSERT_FALSE(bus_->address().empty()) << "the private dbus-daemon did not start";
    }

    // Members are destroyed in reverse order, so the daemon is stopped before the directory
    // holding its socket and configuration goes. Keep home_ above bus_.
    testing::TempDirectory home_;
    std::unique_ptr<PrivateBus> bus_;
};

// Here the connection itself succeeds and only the login1 name has no owner, unlike the
// unreachable bus above.
TEST_F(PrivateLogind, NoLogindOnTheBusCountsAsLocked) {
    EXPECT_TRUE(LogindSessionLockState(bus_->address()).isLocked());
}

// With a lifetime of 0 ms an unlocked answer is not kept even for the next call, so each flip of
// the flag must show at once, in both directions.
TEST_F(PrivateLogind, ReadsTheHintAfreshAtEveryCall) {
    FakeLogind logind(bus_->address(), FakeSessionSetup{"c1", true, "wayland", false}, std::nullopt);
    const LogindSessionLockState state(bus_->address(), std::chrono::milliseconds{0});
    EXPECT_FALSE(state.isLocked());
    logind.caller()->locked = true;
    EXPECT_TRUE(state.isLocked());
    logind.caller()->locked = false;
    EXPECT_FALSE(state.isLocked());
}

// The clock stands still unless the test moves it. At 0 ms a locked answer is followed by an
// unlocked one, which stands until 400 ms. At 399 ms it still holds though logind already says
// locked; at 400 ms logind is asked again, so the end of the lifetime is exclusive.
TEST_F(PrivateLogind, AnUnlockedAnswerStandsForItsLifetimeAndALockedOneNever) {
    using namespace std::chrono_literals;
    FakeLogind logind(bus_->address(), FakeSessionSetup{"c1", true, "wayland", true}, std::nullopt);
    // The reader's clock refers to this variable, so it has to be declared before the reader and
    // outlive it.
    std::chrono::steady_clock::time_point now{};
    const LogindSessionLockState state(bus_->address(), 400ms, [&] { return now; });
    EXPECT_TRUE(state.isLocked());
    logind.caller()->locked = false;
    EXPECT_FALSE(state.isLocked()) << "a locked answer was kept";
    logind.caller()->locked = true;
    now += 399ms;
    EXPECT_FALSE(state.isLocked()) << "the unlocked answer stands for its lifetime";
    now += 1ms;
    EXPECT_TRUE(state.isLocked()) << "the unlocked answer outlived its lifetime";
}

// The label becomes part of the gtest name through the lambda at the end of the suite, so it must
// be unique and consist of letters and digits.
struct LockCase {
    const char* label;
    std::optional<FakeSessionSetup> caller;    // the session GetSessionByPID names for us
    std::optional<FakeSessionSetup> display;   // the user's display session
    bool locked;
};

class LogindAnswer : public PrivateLogind, public ::testing::WithParamInterface<LockCase> {};

// Each case gets a new bus, a new fake and a new reader that is asked once, so no kept answer can
// carry over from another case.
TEST_P(LogindAnswer, DecidesLockedFromTheRightSession) {
    FakeLogind logind(bus_->address(), GetParam().caller, GetParam().display);
    EXPECT_EQ(LogindSessionLockState(bus_->address()).isLocked(), GetParam().locked);
}

// Where a session is to be refused, its hint says unlocked: the "tty" session c3 and another
// user's c4 and 5 all have locked = false. The expected true can then come only from the refusal,
// not from the hint.
INSTANTIATE_TEST_SUITE_P(
    Sessions, LogindAnswer,
    ::testing::Values(
        LockCase{"OwnGraphicalSessionUnlocked", FakeSessionSetup{"c1", true, "x11", false}, std::nullopt, false},
        LockCase{"OwnGraphicalSessionLocked", FakeSessionSetup{"c1", true, "wayland", true}, std::nullopt, true},
        // Started by the service manager or D-Bus activation: no session of our own.
        LockCase{"DisplaySessionUnlocked", std::nullopt, FakeSessionSetup{"2", true, "wayland", false}, false},
        LockCase{"DisplaySessionLocked", std::nullopt, FakeSessionSetup{"2", true, "wayland", true}, true},
        // An unlocked ssh login must not speak for a locked desktop.
        LockCase{"TextSessionDefersToLockedDisplay", FakeSessionSetup{"c3", true, "tty", false},
                 FakeSessionSetup{"2", true, "x11", true}, true},
        LockCase{"TextSessionWithoutDisplay", FakeSessionSetup{"c3", true, "tty", false}, std::nullopt, true},
        LockCase{"CallerSessionOfAnotherUser", FakeSessionSetup{"c4", false, "x11", false}, std::nullopt, true},
        LockCase{"DisplaySessionOfAnotherUser", std::nullopt, FakeSessionSetup{"5", false, "x11", false}, true},
        LockCase{"NoSessionAtAll", std::nullopt, std::nullopt, true},
        LockCase{"HintOfTheWrongType", FakeSessionSetup{"c1", true, "x11", false, true}, std::nullopt, true}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

}  // namespace
}  // namespace hushwarden
