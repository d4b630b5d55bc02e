/*
 * Exercises process inspection against the kernel's own /proc and against hand-written texts. The
 * first tests open live, replaced, zombie and non-dumpable processes and compare the answers with
 * system calls or with status read directly. The later ones feed literal stat and status lines to
 * the parsers, so malformed input can be covered without a process that produces it. Tests that
 * fork keep the child in a known state, paused or unreaped, while they look at it, and reap it at
 * the end.
 */
#include "platform/process/ProcessEntry.h"

#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process/ProcessTestSupport.h"

namespace hushwarden {
namespace {

TEST(ProcessEntry, ReadsThisProcess) {
    const auto entry = ProcessEntry::open(::getpid());
    ASSERT_TRUE(entry.has_value());
    const auto stat = entry->readStat();
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->pid, ::getpid());
    EXPECT_EQ(stat->parentPid, ::getppid());
    EXPECT_EQ(entry->readEffectiveUserId(), ::geteuid());
    EXPECT_TRUE(entry->isStill(*stat));

    // readlink writes no terminating NUL; the zeroed buffer and the one byte held back give the
    // text its end.
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(entry->readLink("exe"), std::string(self));
    EXPECT_TRUE(entry->openExecutable().valid());
    const auto cwd = entry->statCurrentDirectory();
    struct stat here{};
    ASSERT_EQ(::stat(".", &here), 0);
    ASSERT_TRUE(cwd.has_value());
    EXPECT_EQ(cwd->st_ino, here.st_ino);

    // The first three are refused by the pid <= 0 check before a path is built. INT32_MAX passes
    // that check and fails at open, since Linux pids stay far below it.
    for (std::int32_t impossible : {0, -1, INT32_MIN, INT32_MAX}) {
        EXPECT_FALSE(ProcessEntry::open(impossible).has_value()) << impossible;
    }
}

// The folder descriptor pins one incarnation: after the process ends and a new process
// takes its pid, reads through the old descriptor fail instead of describing the newcomer.
TEST(ProcessEntry, NeverDescribesTheProcessThatReusedItsPid) {
    const pid_t first = ::fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        ::pause();
        ::_exit(0);
    }
    // Must be opened while the first process lives: this descriptor is what the later reads go
    // through.
    const auto entry = ProcessEntry::open(first);
    ASSERT_TRUE(entry.has_value());
    const auto before = entry->readStat();
    ASSERT_TRUE(before.has_value());

    ::kill(first, SIGKILL);
    // A killed child keeps its pid as a zombie until it is reaped, so the pid is free for the
    // second process only after this wait.
    ASSERT_EQ(::waitpid(first, nullptr, 0), first);
    // Start times count clock ticks (10 ms): only a chosen pid can come back within one
    // tick, and choosing pids takes privileges, so the test lets a tick pass first.
    ::usleep(30'000);
    const pid_t second = testing::spawnSleeperWithPid(first);
    if (second < 0) GTEST_SKIP() << "this system does not let a test choose a pid";
    ASSERT_EQ(second, first);

    // isStill reads stat again through the same descriptor, so here it is false for want of an
    // answer, not because two start times differ.
    EXPECT_FALSE(entry->readStat().has_value());
    EXPECT_FALSE(entry->isStill(*before));
    EXPECT_FALSE(entry->readLink("exe").has_value());
    EXPECT_FALSE(entry->openExecutable().valid());

    const auto fresh = ProcessEntry::open(second);
    ASSERT_TRUE(fresh.has_value());
    const auto now = fresh->readStat();
    ASSERT_TRUE(now.has_value());
    EXPECT_NE(now->startTimeTicks, before->startTimeTicks);
    // Here stat is readable and the pid is equal, so the start time alone makes the answer false.
    EXPECT_FALSE(fresh->isStill(*before));
    ::kill(second, SIGKILL);
    ::waitpid(second, nullptr, 0);
}

TEST(ProcessEntry, GivesNoLinksForAZombie) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    siginfo_t info{};
    // WNOWAIT waits for the end but leaves the child unreaped. Its /proc folder therefore still
    // exists and stat is readable, while the exe link leads nowhere.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    const auto entry = ProcessEntry::open(child);
    ASSERT_TRUE(entry.has_value());
    EXPECT_TRUE(entry->readStat().has_value());
    // Cleared so that an ENOENT left by an earlier call cannot pass for the one readLink must
    // leave.
    errno = 0;
    EXPECT_FALSE(entry->readLink("exe").has_value());
    EXPECT_EQ(errno, ENOENT);
    ::waitpid(child, nullptr, 0);
}

// The effective user id is what status's "Uid:" line says, for every kind of process the
// ancestry walk meets: this one, a child, one that made itself non-dumpable (its /proc
// files then belong to root), root's init and a kernel thread where we may read them, and
// a process that ended (no answer).
TEST(ProcessEntry, TheEffectiveUserIdIsWhatStatusSays) {
    // Goes straight to the status text, without the folder-owner shortcut that readEffectiveUserId
    // tries first. Both use the same parser, so this compares the two sources; the parser has its
    // own test below.
    const auto fromStatus = [](pid_t pid) -> std::optional<std::uint32_t> {
        const std::string path = "/proc/" + std::to_string(pid) + "/status";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        char buffer[8192];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        if (n <= 0) return std::nullopt;
        return parseEffectiveUserId(std::string_view(buffer, static_cast<std::size_t>(n)));
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    // The child writes a byte once prctl has run, so the parent does not look while the child is
    // still dumpable.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t hidden = ::fork();
    ASSERT_GE(hidden, 0);
    if (hidden == 0) {
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        if (::write(ready[1], "x", 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so a child that dies early gives end of file and a
    // failed assertion here, not an endless wait.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    for (const pid_t pid : {::getpid(), child, hidden, pid_t{1}, pid_t{2}}) {
        const auto entry = ProcessEntry::open(pid);
        if (!entry) continue;  // pid 1 or 2 hidden from this test
        const auto expected = fromStatus(pid);
        if (!expected) continue;
        EXPECT_EQ(entry->readEffectiveUserId(), expected) << "pid " << pid;
    }
    // The loop skips a pid whose status gives no answer; this check cannot be skipped that way.
    EXPECT_EQ(ProcessEntry::open(hidden)->readEffectiveUserId(), ::geteuid()) << "non-dumpable";

    // Opened before the kill, so that the read below goes through a descriptor that outlives its
    // process.
    const auto ended = ProcessEntry::open(child);
    ASSERT_TRUE(ended.has_value());
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(ended->readEffectiveUserId(), std::nullopt);
    ::kill(hidden, SIGKILL);
    ::waitpid(hidden, nullptr, 0);
}

// An empty expected means the text must be refused. The expected fields leave state at its
// default, so the test checks the state letter by itself.
struct StatCase {
    const char* label;
    std::string text;
    std::optional<ProcStatFields> expected;
};

// head holds fields 1 and 2, such as "42 (zsh)". ppid lands in field 4, tty in field 7 and start
// in field 22, the last one the parser reads.
std::string statLine(const std::string& head, const std::string& ppid, const std::string& tty, const std::string& start) {
    // Fields 3 to 22, then the rest of a real line.
    return head + " S " + ppid + " 100 100 " + tty + " -1 4194560 120 0 0 0 3 1 0 0 20 0 1 0 " + start +
           " 9027584 888 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

class ProcStatParsing : public ::testing::TestWithParam<StatCase> {};

// The two has_value results must agree first; a case refused as expected then has no fields to
// compare.
TEST_P(ProcStatParsing, ReadsFieldsAfterTheLastParenthesis) {
    const auto parsed = parseProcStat(GetParam().text);
    ASSERT_EQ(parsed.has_value(), GetParam().expected.has_value());
    if (!parsed) return;
    EXPECT_EQ(parsed->pid, GetParam().expected->pid);
    EXPECT_EQ(parsed->name, GetParam().expected->name);
    EXPECT_EQ(parsed->parentPid, GetParam().expected->parentPid);
    EXPECT_EQ(parsed->terminalDevice, GetParam().expected->terminalDevice);
    EXPECT_EQ(parsed->startTimeTicks, GetParam().expected->startTimeTicks);
    EXPECT_EQ(parsed->state, 'S');
}

// Labels become test names, so they must be unique and hold only letters and digits.
// "sshd-session: u" is exactly 15 bytes, and one more letter is refused. In "4 2 (zsh)" the text
// before " (" is "4 2", which is not wholly a number. The double space makes field 4 an empty
// token. The text ending at 77 is accepted because field 22 needs no space after it, whereas the
// truncated one stops at field 21.
INSTANTIATE_TEST_SUITE_P(
    Lines, ProcStatParsing,
    ::testing::Values(
        StatCase{"Plain", statLine("42 (zsh)", "7", "34816", "123456"), ProcStatFields{42, "zsh", 7, 34816, 123456}},
        StatCase{"ParenthesesAndSpacesInName", statLine("42 (a) 1 2 (b) c)", "7", "0", "99"),
                 ProcStatFields{42, "a) 1 2 (b) c", 7, 0, 99}},
        StatCase{"EmptyName", statLine("42 ()", "1", "0", "5"), ProcStatFields{42, "", 1, 0, 5}},
        StatCase{"LongestName", statLine("42 (sshd-session: u)", "1", "0", "5"),
                 ProcStatFields{42, "sshd-session: u", 1, 0, 5}},
        StatCase{"NameLongerThanTheKernelKeeps", statLine("42 (sshd-session: us)", "1", "0", "5"), std::nullopt},
        StatCase{"EndsAtStartTime", "42 (zsh) S 7 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 77", ProcStatFields{42, "zsh", 7, 0, 77}},
        StatCase{"NoClosingParenthesis", "42 (zsh S 7 1 1 0", std::nullopt},
        StatCase{"TruncatedBeforeStartTime", "42 (zsh) S 7 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0", std::nullopt},
        StatCase{"StartTimeNotANumber", statLine("42 (zsh)", "7", "0", "12x"), std::nullopt},
        StatCase{"NegativeStartTime", statLine("42 (zsh)", "7", "0", "-5"), std::nullopt},
        StatCase{"PidNotANumber", statLine("4 2 (zsh)", "7", "0", "5"), std::nullopt},
        StatCase{"StateOfMoreThanOneLetter", "42 (zsh) SZ 7 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 77", std::nullopt},
        StatCase{"DoubleSpace", "42 (zsh) S  7 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 77", std::nullopt},
        StatCase{"Empty", "", std::nullopt}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

TEST(ProcStatusParsing, ReadsTheEffectiveUserId) {
    // The real id is 1000 and the effective one 0, so taking the wrong column would show.
    EXPECT_EQ(parseEffectiveUserId("Name:\tzsh\nUid:\t1000\t0\t0\t0\nGid:\t1\t1\t1\t1\n"), 0u);
    // With the key at the very start there is no newline before it to skip: 5 characters are
    // passed over, not 6.
    EXPECT_EQ(parseEffectiveUserId("Uid:\t5\t6\t7\t8\n"), 6u);
    EXPECT_EQ(parseEffectiveUserId("Name:\tx\nUid:\t1000\n"), std::nullopt);
    EXPECT_EQ(parseEffectiveUserId("Name:\tx Uid:\t1\t2\t3\t4\n"), std::nullopt) << "not at a line start";
    // The id is parsed as unsigned, which accepts no minus sign.
    EXPECT_EQ(parseEffectiveUserId("Uid:\t1\t-2\t3\t4\n"), std::nullopt);
    EXPECT_EQ(parseEffectiveUserId(""), std::nullopt);
}

}  // namespace
}  // namespace hushwarden
