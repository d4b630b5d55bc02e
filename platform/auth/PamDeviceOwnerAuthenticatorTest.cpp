// The PAM authenticator against real PAM stacks: libpam with pam_wrapper's own service
// folder and its test modules (pam_matrix checks a password file; pam_chatty, given no
// options, lets anyone in without a word). pam_wrapper must be preloaded, so each case runs
// the authenticator in a child program (hw_pam_probe) and reads back what its dialog saw
// and how the call ended.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <link.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/SystemCalls.h"
#include "platform/base/UniqueFd.h"
#include "tests/testkit/TempDirectory.h"

extern char** environ;

namespace hushwarden {
namespace {

using ::testing::ElementsAreArray;

std::string currentUserName() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    return entry.pw_name;
}

// Under AddressSanitizer its runtime must come first in the child's preload list, ahead
// of pam_wrapper; we take the one this test program itself runs with.
std::string sanitizerRuntime() {
    std::string path;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "/libasan.so") != nullptr) {
                *static_cast<std::string*>(out) = info->dlpi_name;
                return 1;
            }
            return 0;
        },
        &path);
    return path;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::vector<std::string> transcriptOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

constexpr const char* kMatrix =
    "auth required %M/pam_matrix.so passdb=%P\n"
    "account required %M/pam_matrix.so passdb=%P\n";
constexpr const char* kVerboseMatrix =
    "auth required %M/pam_matrix.so passdb=%P verbose\n"
    "account required %M/pam_matrix.so passdb=%P\n";

class PamStack : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(HW_PAM_WRAPPER_LIBRARY).empty() || ::access(HW_PAM_WRAPPER_LIBRARY, R_OK) != 0 ||
            ::access(HW_PAM_WRAPPER_MODULES "/pam_matrix.so", R_OK) != 0) {
            GTEST_SKIP() << "libpam-wrapper (libpam_wrapper.so and pam_matrix.so) is not installed; "
                            "the PAM authenticator cannot be run against a private PAM stack";
        }
        user_ = currentUserName();
        ASSERT_FALSE(user_.empty());
        testing::makeDirectory(services_);
        usePasswordFile("%U:secret:hushwarden");
    }

    std::string expand(std::string text) const {
        replaceAll(text, "%M", HW_PAM_WRAPPER_MODULES);
        replaceAll(text, "%P", passdb_);
        replaceAll(text, "%U", user_);
        return text;
    }

    void usePasswordFile(const std::string& line) { testing::writeFile(passdb_, expand(line) + "\n"); }
    void useStack(const std::string& stack) { testing::writeFile(services_ + "/hushwarden", expand(stack), 0644); }

    // Runs the probe with `args` and returns its output lines; fails on an abnormal exit
    // (a sanitizer report included).
    std::vector<std::string> runProbe(const std::vector<std::string>& args) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view variable = *entry;
            if (variable.starts_with("LD_PRELOAD=") || variable.starts_with("PAM_WRAPPER") ||
                variable.starts_with("LSAN_OPTIONS=")) {
                continue;
            }
            environment.emplace_back(variable);
        }
        const std::string asan = sanitizerRuntime();
        environment.push_back("LD_PRELOAD=" + (asan.empty() ? "" : asan + ":") + HW_PAM_WRAPPER_LIBRARY);
        environment.push_back("PAM_WRAPPER=1");
        environment.push_back("PAM_WRAPPER_SERVICE_DIR=" + services_);
        // pam_wrapper's RTLD_DEEPBIND would bypass the sanitizer's interceptors.
        environment.push_back("PAM_WRAPPER_DISABLE_DEEPBIND=1");
        // libpam 1.5 leaks its half-built handle when pam_start fails; that is not ours.
        testing::writeFile(home_ / "lsan.supp", "leak:libpam.so\n");
        environment.push_back("LSAN_OPTIONS=suppressions=" + (home_ / "lsan.supp"));

        std::vector<std::string> arguments{HW_PAM_PROBE};
        arguments.insert(arguments.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);

        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
        UniqueFd readEnd(fds[0]);
        UniqueFd writeEnd(fds[1]);
        const pid_t child = ::fork();
        if (child == 0) {
            if (::dup2(writeEnd.get(), STDOUT_FILENO) < 0) ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        EXPECT_GT(child, 0);
        writeEnd.reset();
        const std::string output = readAtMost(readEnd, 1 << 16);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe status " << status << "\n" << output;
        return transcriptOf(output);
    }

    testing::TempDirectory home_;
    std::string services_ = home_ / "services";
    std::string passdb_ = home_ / "passdb";
    std::string user_;
};

struct PamCase {
    const char* label;
    const char* stack;                     // nullptr: the service has no file at all
    const char* passwordLine;
    std::vector<std::string> args;
    std::vector<std::string> transcript;   // everything the probe printed, in order
};

class PamOutcome : public PamStack, public ::testing::WithParamInterface<PamCase> {};

TEST_P(PamOutcome, MapsWhatTheStackAndTheOwnerDid) {
    const PamCase& c = GetParam();
    if (c.stack != nullptr) useStack(c.stack);
    usePasswordFile(c.passwordLine);
    std::vector<std::string> args{"--reason", "reveal SERVICE_API_TOKEN"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_THAT(runProbe(args), ElementsAreArray(c.transcript));
}

const std::string kBegin = "begin reveal SERVICE_API_TOKEN|Deny";
const std::string kAsk = "ask hidden Password: ";

INSTANTIATE_TEST_SUITE_P(
    Stacks, PamOutcome,
    ::testing::Values(
        PamCase{"RightPassword", kMatrix, "%U:secret:hushwarden", {"--", "answer=secret"},
                {kBegin, kAsk, "end", "result context"}},
        // A typo keeps the dialog open for another try; PAM judges every answer afresh.
        PamCase{"WrongThenRightPassword", kMatrix, "%U:secret:hushwarden", {"--", "answer=Secret", "answer=secret"},
                {kBegin, kAsk, "not-accepted", kAsk, "end", "result context"}},
        PamCase{"ThreeWrongPasswords", kMatrix, "%U:secret:hushwarden",
                {"--", "answer=Secret", "answer=s3cret", "answer=secret ", "answer=secret"},
                {kBegin, kAsk, "not-accepted", kAsk, "not-accepted", kAsk, "end", "result authenticationFailed"}},
        PamCase{"OwnerCancelsTheSecondTry", kMatrix, "%U:secret:hushwarden", {"--", "answer=Secret", "cancel"},
                {kBegin, kAsk, "not-accepted", kAsk, "end", "result userCancel"}},
        // The owner's cancel never reaches the stack at all.
        PamCase{"OwnerCancels", kMatrix, "%U:secret:hushwarden", {"--", "cancel"},
                {kBegin, kAsk, "end", "result userCancel"}},
        PamCase{"ApplicationWithdrawsWhilePrompting", kMatrix, "%U:secret:hushwarden",
                {"--cancel-title", "Keep Locked", "--cancel-after-ms", "150", "--", "wait"},
                {"begin reveal SERVICE_API_TOKEN|Keep Locked", kAsk, "closed", "end", "result appCancel"}},
        // The limit runs from the dialog's opening, and PAM asks only after loading its stack:
        // three seconds leave a busy machine room to ask first.
        PamCase{"PromptTimesOut", kMatrix, "%U:secret:hushwarden", {"--timeout-ms", "3000", "--", "wait"},
                {kBegin, kAsk, "closed", "end", "result systemCancel",
                 "says Authentication timed out because the password prompt was not answered in time."}},
        // pam_matrix's verbose messages come without a place for answers, as some modules
        // send them.
        PamCase{"InfoMessageReachesTheDialog", kVerboseMatrix, "%U:secret:hushwarden", {"--", "answer=secret"},
                {kBegin, kAsk, "info Authentication succeeded", "end", "result context"}},
        PamCase{"ErrorMessageReachesTheDialog", kVerboseMatrix, "%U:secret:hushwarden",
                {"--", "answer=Secret", "answer=secret"},
                {kBegin, kAsk, "error Authentication failed", "not-accepted", kAsk, "info Authentication succeeded",
                 "end", "result context"}},
        // The stack's first question, however it is asked, takes the password typed first.
        PamCase{"VisibleQuestion",
                "auth required %M/pam_matrix.so passdb=%P echo\naccount required %M/pam_matrix.so passdb=%P\n",
                "%U:secret:hushwarden", {"--", "answer=secret"}, {kBegin, kAsk, "end", "result context"}},
        // A second module that asks (a second factor) gets its own question in the same
        // dialog, in the module's words and visibility.
        PamCase{"FurtherQuestionIsAskedInTheDialog",
                "auth required %M/pam_matrix.so passdb=%P\nauth required %M/pam_matrix.so passdb=%P echo\n"
                "account required %M/pam_matrix.so passdb=%P\n",
                "%U:secret:hushwarden", {"--", "answer=secret", "answer=secret"},
                {kBegin, kAsk, "ask shown Password: ", "end", "result context"}},
        PamCase{"OwnerCancelsTheFurtherQuestion",
                "auth required %M/pam_matrix.so passdb=%P\nauth required %M/pam_matrix.so passdb=%P echo\n"
                "account required %M/pam_matrix.so passdb=%P\n",
                "%U:secret:hushwarden", {"--", "answer=secret", "cancel"},
                {kBegin, kAsk, "ask shown Password: ", "end", "result userCancel"}},
        PamCase{"StackThatNeverAsks",
                "auth required %M/pam_chatty.so\naccount required %M/pam_matrix.so passdb=%P\n",
                "%U:secret:hushwarden", {"--", "answer=secret"}, {kBegin, kAsk, "end", "result notAvailable"}},
        PamCase{"NoServiceAndNoFallback", nullptr, "%U:secret:hushwarden", {"--", "answer=secret"},
                {"result notAvailable"}},
        // pam_matrix, like pam_unix, does not tell an unknown user from a wrong password.
        PamCase{"UnknownUser", kMatrix, "someone-else:secret:hushwarden",
                {"--", "answer=secret", "answer=secret", "answer=secret"},
                {kBegin, kAsk, "not-accepted", kAsk, "not-accepted", kAsk, "end", "result authenticationFailed"}},
        PamCase{"AccountRefused", kMatrix, "%U:secret:another-service", {"--", "answer=secret"},
                {kBegin, kAsk, "end", "result authenticationFailed"}},
        PamCase{"AnswerLongerThanPamTakesIsAnotherTry", kMatrix, "%U:secret:hushwarden",
                {"--", "long", "answer=secret"}, {kBegin, kAsk, "not-accepted", kAsk, "end", "result context"}},
        PamCase{"AnswersLongerThanPamTakes", kMatrix, "%U:secret:hushwarden", {"--", "long", "long", "long"},
                {kBegin, kAsk, "not-accepted", kAsk, "not-accepted", kAsk, "end", "result authenticationFailed"}}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

TEST_F(PamStack, EveryCallPromptsAgain) {
    useStack(kMatrix);
    EXPECT_THAT(runProbe({"--reason", "reveal SERVICE_API_TOKEN", "--repeat", "2", "--", "answer=secret",
                          "answer=secret"}),
                ElementsAreArray(std::vector<std::string>{kBegin, kAsk, "end", "result context", kBegin, kAsk, "end",
                                                          "result context"}));
}


// A stack that counts failed logins and locks the account, as Debian's
// `pam-auth-update --enable faillock` sets up, with pam_faillock's tally in the test's folder
// (root's account too, where the tests run as root).
constexpr const char* kFaillock =
    "auth %C %L/pam_faillock.so preauth dir=%F deny=3 unlock_time=600 even_deny_root\n"
    "auth [success=1 default=bad] %M/pam_matrix.so passdb=%P\n"
    "auth [default=die] %L/pam_faillock.so authfail dir=%F deny=3 unlock_time=600 even_deny_root\n"
    "auth sufficient %L/pam_faillock.so authsucc dir=%F deny=3 unlock_time=600 even_deny_root\n"
    "account required %M/pam_matrix.so passdb=%P\n";

class FailedLogins : public PamStack {
protected:
    void SetUp() override {
        PamStack::SetUp();
        if (IsSkipped()) return;
        if (std::string(HW_PAM_SYSTEM_MODULES).empty() || ::access(HW_PAM_SYSTEM_MODULES "/pam_faillock.so", R_OK) != 0) {
            GTEST_SKIP() << "pam_faillock is not installed";
        }
        testing::makeDirectory(tallies_);
        usePreauth("required");
    }

    // How the stack takes pam_faillock's look before the password: "required" runs the rest
    // of the stack (the password asked) whatever it says, "requisite" ends there.
    void usePreauth(const std::string& control) {
        std::string stack = kFaillock;
        replaceAll(stack, "%C", control);
        replaceAll(stack, "%L", kSystemModules);
        replaceAll(stack, "%F", tallies_);
        useStack(stack);
    }

    // The failures pam_faillock holds against the account: its tally file is a row of records
    // (52 bytes of source, 2 reserved, 2 of status, 8 of time), valid ones with status bit 1.
    int failures() const {
        const std::string path = tallies_ + "/" + user_;
        if (::access(path.c_str(), F_OK) != 0) return 0;
        const std::string tally = testing::readFile(path);
        int valid = 0;
        for (std::size_t at = 0; at + 64 <= tally.size(); at += 64) {
            std::uint16_t status = 0;
            std::memcpy(&status, tally.data() + at + 54, sizeof status);
            if ((status & 1U) != 0) ++valid;
        }
        return valid;
    }

    std::vector<std::string> attempt(std::vector<std::string> args) {
        args.insert(args.begin(), {"--reason", "reveal SERVICE_API_TOKEN"});
        return runProbe(args);
    }

    static constexpr const char* kSystemModules = HW_PAM_SYSTEM_MODULES;
    std::string tallies_ = home_ / "faillock";
};

// Deny, Escape and the dialog's close button all reach the authenticator as the owner's
// cancel; a withdrawn request and a prompt left alone are the other ways it ends unanswered.
TEST_F(FailedLogins, APromptNotAnsweredCountsNoFailedLogin) {
    // How the attempt ends: its result, then what the person is told, where anything is.
    struct Way {
        const char* label;
        std::vector<std::string> args;
        std::vector<std::string> ending;
        int times;
    };
    for (const Way& way :
         {Way{"declined", {"--", "cancel"}, {"result userCancel"}, 3},
          Way{"withdrawn", {"--cancel-after-ms", "50", "--", "wait"}, {"result appCancel"}, 1},
          // The shell is told the prompt timed out, not that the person declined it.
          Way{"left unanswered",
              {"--timeout-ms", "1000", "--", "wait"},
              {"result systemCancel",
               "says Authentication timed out because the password prompt was not answered in time."},
              1}}) {
        SCOPED_TRACE(way.label);
        for (int time = 0; time < way.times; ++time) {
            const std::vector<std::string> lines = attempt(way.args);
            ASSERT_GE(lines.size(), way.ending.size());
            EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(way.ending.size()), lines.end()),
                      way.ending);
        }
        EXPECT_EQ(failures(), 0);
    }
    // Three declines locked the account before (deny=3); the right password is still taken at
    // once.
    EXPECT_EQ(attempt({"--", "answer=secret"}).back(), "result context");
}

TEST_F(FailedLogins, AWrongPasswordCountsOneAndTheRightOneClearsThem) {
    EXPECT_EQ(attempt({"--", "answer=Secret", "cancel"}).back(), "result userCancel");
    EXPECT_EQ(failures(), 1);
    EXPECT_EQ(attempt({"--", "answer=s3cret", "answer=secret"}).back(), "result context");
    EXPECT_EQ(failures(), 0);
}

TEST_F(FailedLogins, ALockedAccountIsSaidToBeLockedWithItsTimeLeft) {
    EXPECT_EQ(attempt({"--", "answer=Secret", "answer=s3cret", "answer=secret "}).back(),
              "result authenticationFailed");
    ASSERT_EQ(failures(), 3);
    const std::string locked = "info The account is locked due to 3 failed logins.";
    const std::string timeLeft = "info (10 minutes left to unlock)";
    const std::string says =
        "says Authentication failed because your account is locked for now after too many failed logins. "
        "It unlocks in 10 minutes.";
    // The right password now meets the lock: not another try, not "not accepted", whether the
    // stack asks for the password after pam_faillock said so or not at all.
    EXPECT_THAT(attempt({"--", "answer=secret", "answer=secret"}),
                ElementsAreArray(std::vector<std::string>{kBegin, kAsk, locked, timeLeft, "end",
                                                          "result authenticationFailed", says}));
    usePreauth("requisite");
    EXPECT_THAT(attempt({"--", "answer=secret", "answer=secret"}),
                ElementsAreArray(std::vector<std::string>{kBegin, kAsk, locked, timeLeft, "end",
                                                          "result authenticationFailed", says}));
    EXPECT_EQ(failures(), 3);
}

}  // namespace
}  // namespace hushwarden
