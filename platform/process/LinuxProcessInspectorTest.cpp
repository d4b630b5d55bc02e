/*
 * Checks process identities against live processes and stat parsing against fixed lines. The live
 * tests look at this process and at forked children that block on a pipe, so a child stays alive
 * or becomes a zombie exactly when the test says so. The parser tests call parseProcStat directly
 * with text, which lets them cover malformed lines that no running process would produce.
 */
#include "platform/process/LinuxProcessInspector.h"

#include <csignal>
#include <fcntl.h>
#include <ctime>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

#include <gtest/gtest.h>

namespace hushwarden {
namespace {

// Tuples compare seconds first and microseconds only on a tie, so (5, 900000) comes before (6, 0).
auto startTime(const ProcessInstanceIdentity& id) { return std::tuple(id.startTimeSeconds, id.startTimeMicroseconds); }

// A child that renames itself (comm) and then waits until the parent closes its pipe.
class WaitingChild {
public:
    // Two pipes order the two processes: a byte on `ready` says the renaming is done, and the end
    // of file on `release` tells the child to exit.
    explicit WaitingChild(const char* comm) {
        int ready[2];
        int release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            if (comm != nullptr) ::prctl(PR_SET_NAME, comm, 0, 0, 0);
            char byte = 'r';
            (void)!::write(ready[1], &byte, 1);
            // End of file comes only when no write end is open, which is why the child closed its
            // own copy of release[1] above.
            while (::read(release[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char byte = 0;
        // Waits until the child has its new name. Since the parent's copy of the write end is
        // closed, a child that died early gives 0 here instead of a hang.
        EXPECT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
    }
    ~WaitingChild() { finish(); }

    [[nodiscard]] pid_t pid() const { return pid_; }
    // Lets the child exit and waits until it has, without reaping it: it stays a zombie.
    void exitWithoutReaping() {
        ::close(std::exchange(release_, -1));
        siginfo_t info{};
        // WNOWAIT leaves the exit status uncollected, so finish() can still reap the child and its
        // pid stays taken until then.
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT), 0);
    }
    // May run twice, as when the destructor follows an explicit call: both members are set to -1
    // on first use. The pipe closes before the wait, or the child would never exit.
    void finish() {
        if (release_ >= 0) ::close(std::exchange(release_, -1));
        if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), nullptr, 0);
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

TEST(LinuxProcessInspector, IdentifiesThisProcessStablyAndSinceBoot) {
    const LinuxProcessInspector inspector;
    const auto self = inspector.instanceIdentity(::getpid());
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->pid, ::getpid());
    EXPECT_LT(self->startTimeMicroseconds, 1'000'000u);
    EXPECT_EQ(inspector.instanceIdentity(::getpid()), self);

    // Counted from boot, not from 1970: no later than now on the boot clock, and this
    // test program has not been running for a day.
    timespec boot{};
    ASSERT_EQ(::clock_gettime(CLOCK_BOOTTIME, &boot), 0);
    EXPECT_LE(self->startTimeSeconds, static_cast<std::uint64_t>(boot.tv_sec));
    // A day is added on the left because the values are unsigned: subtracting it from a boot clock
    // of less than a day would wrap.
    EXPECT_GE(self->startTimeSeconds + 86'400, static_cast<std::uint64_t>(boot.tv_sec));
}

TEST(LinuxProcessInspector, IdentifiesAChildWhoseNameMimicsStatFields) {
    // The child chooses its own comm; a parser that stops at the first ')' would read
    // these digits as the following fields.
    WaitingChild child("x) 7 7 (y) 9");
    const LinuxProcessInspector inspector;
    const auto self = inspector.instanceIdentity(::getpid());
    const auto identity = inspector.instanceIdentity(child.pid());
    ASSERT_TRUE(self && identity);
    EXPECT_EQ(identity->pid, child.pid());
    EXPECT_NE(identity, self);
    // Equality is allowed because start times are counted in clock ticks, and parent and child can
    // start within the same one.
    EXPECT_GE(startTime(*identity), startTime(*self));
}

TEST(LinuxProcessInspector, GivesNothingForZombiesReapedAndImpossiblePids) {
    WaitingChild child(nullptr);
    const LinuxProcessInspector inspector;
    ASSERT_TRUE(inspector.instanceIdentity(child.pid()).has_value());
    // Kept aside because finish() resets the child's own pid to -1.
    const pid_t pid = child.pid();

    child.exitWithoutReaping();
    EXPECT_EQ(inspector.instanceIdentity(pid), std::nullopt) << "a zombie has no executable to vouch for";
    child.finish();
    EXPECT_EQ(inspector.instanceIdentity(pid), std::nullopt);

    // Zero and the negatives stop at the range check; INT32_MAX passes it and fails when its /proc
    // folder is opened.
    for (std::int32_t impossible : {0, -1, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(inspector.instanceIdentity(impossible), std::nullopt) << impossible;
    }
}

struct StatCase {
    const char* label;
    std::string text;
    std::optional<ProcStatFields> expected;
};

// The numbers are passed as text so that a case can insert a malformed one, such as "12x".
std::string statLine(const std::string& head, const std::string& ppid, const std::string& tty, const std::string& start) {
    // Fields 3 to 22, then the rest of a real line.
    return head + " S " + ppid + " 100 100 " + tty + " -1 4194560 120 0 0 0 3 1 0 0 20 0 1 0 " + start +
           " 9027584 888 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

class ProcStatParsing : public ::testing::TestWithParam<StatCase> {};

TEST_P(ProcStatParsing, ReadsFieldsAfterTheLastParenthesis) {
    const auto parsed = parseProcStat(GetParam().text);
    // Stops on a mismatch, so past the early return below both optionals hold a value.
    ASSERT_EQ(parsed.has_value(), GetParam().expected.has_value());
    if (!parsed) return;
    EXPECT_EQ(parsed->pid, GetParam().expected->pid);
    EXPECT_EQ(parsed->parentPid, GetParam().expected->parentPid);
    EXPECT_EQ(parsed->terminalDevice, GetParam().expected->terminalDevice);
    EXPECT_EQ(parsed->startTimeTicks, GetParam().expected->startTimeTicks);
}

// "12x" fails because digits must fill the whole token, "-5" because the start time is unsigned,
// and the double space because it makes field 4 empty.
INSTANTIATE_TEST_SUITE_P(
    Lines, ProcStatParsing,
    ::testing::Values(
        StatCase{"Plain", statLine("42 (zsh)", "7", "34816", "123456"), ProcStatFields{42, 7, 34816, 123456}},
        StatCase{"ParenthesesAndSpacesInName", statLine("42 (a) 1 2 (b) c)", "7", "0", "99"), ProcStatFields{42, 7, 0, 99}},
        StatCase{"EmptyName", statLine("42 ()", "1", "0", "5"), ProcStatFields{42, 1, 0, 5}},
        StatCase{"EndsAtStartTime", "42 (zsh) S 7 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 77", ProcStatFields{42, 7, 0, 77}},
        StatCase{"NoClosingParenthesis", "42 (zsh S 7 1 1 0", std::nullopt},
        StatCase{"TruncatedBeforeStartTime", "42 (zsh) S 7 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0", std::nullopt},
        StatCase{"StartTimeNotANumber", statLine("42 (zsh)", "7", "0", "12x"), std::nullopt},
        StatCase{"NegativeStartTime", statLine("42 (zsh)", "7", "0", "-5"), std::nullopt},
        StatCase{"PidNotANumber", statLine("4 2 (zsh)", "7", "0", "5"), std::nullopt},
        StatCase{"DoubleSpace", "42 (zsh) S  7 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 77", std::nullopt},
        StatCase{"Empty", "", std::nullopt}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

}  // namespace
}  // namespace hushwarden
