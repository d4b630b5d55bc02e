// The application's side of the folder chooser that runs in a process of its own, against
// stand-in programs that answer on descriptor 3 as the chooser does, or stop answering.
#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <QAbstractButton>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QTest>
#include <QWidget>

#include "app/components/OwnFolderChooser.h"
#include "app/components/testing/KitHeadless.h"
#include "platform/process/StuckWorkers.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/SilentFuseMount.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using Outcome = OwnFolderChooser::Outcome;

class OwnFolderChooserTest : public ::testing::Test {
protected:
    void SetUp() override { kit::testing::headlessKitApplication(); }
    void TearDown() override { OwnFolderChooser::setProgram({}); }

    // A stand-in chooser: a shell script run in the chooser's place.
    void useScript(const std::string& body) {
        const std::string path = directory_ / "chooser";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        OwnFolderChooser::setProgram(path);
    }

    struct Finished {
        Outcome outcome;
        QString folder;
    };
    static std::optional<Finished> waitForEnd(std::optional<Finished>& seen) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return seen.has_value(); }, 30'000));
        return seen;
    }

    testing::TempDirectory directory_;
};

// Each answer the chooser may give, and an end without one, reach the caller once.
TEST_F(OwnFolderChooserTest, answersReachTheCallerAndAnEndWithoutOneIsAFailure) {
    struct Case {
        const char* name;
        std::string script;
        Outcome outcome;
        QString folder;
    };
    const std::vector<Case> cases{
        {"chosen after beats", R"(printf '..C/home/a b\n\0' >&3; sleep 30)", Outcome::chosen, QStringLiteral("/home/a b\n")},
        {"chosen after naming its window", R"(printf 'W1a00007;.C/x\0' >&3; sleep 30)", Outcome::chosen, QStringLiteral("/x")},
        {"a window named with what is no window id", R"(printf 'W1z;' >&3; sleep 30)", Outcome::failed, {}},
        {"a window id too long to be one", R"(printf 'W12345678123456789;' >&3; sleep 30)", Outcome::failed, {}},
        {"cancelled", "printf '.X' >&3", Outcome::cancelled, {}},
        {"ended without an answer", "printf '..' >&3; exit 0", Outcome::failed, {}},
        {"what is not an answer", "printf 'Z/home' >&3; sleep 30", Outcome::failed, {}},
        {"a program that cannot run", "", Outcome::failed, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.script.empty()) {
            OwnFolderChooser::setProgram(directory_ / "missing");
        } else {
            useScript(c.script);
        }
        OwnFolderChooser chooser;
        std::optional<Finished> seen;
        int calls = 0;
        QObject::connect(&chooser, &OwnFolderChooser::finished, [&](Outcome outcome, const QString& folder) {
            ++calls;
            seen = Finished{outcome, folder};
        });
        chooser.open(nullptr, {QStringLiteral("Choose"), QStringLiteral("Choose"), QStringLiteral("/")});
        ASSERT_TRUE(waitForEnd(seen));
        EXPECT_EQ(seen->outcome, c.outcome);
        EXPECT_EQ(seen->folder, c.folder);
        QTest::qWait(50);
        EXPECT_EQ(calls, 1);
    }
}

// A chooser that stops saying it is alive is said so over the window; Close ends the pick at once
// and the chooser is let go (killed, reaped later), never waited for. One that speaks again
// takes the alert away.
TEST_F(OwnFolderChooserTest, aSilentChooserIsSaidSoAndClosedWithoutAWait) {
    // Alive once, then silent until told, then alive again.
    const std::string resume = directory_ / "resume";
    useScript("printf . >&3; while [ ! -e " + resume + " ]; do sleep 0.05; done; while :; do printf . >&3; sleep 0.1; done");
    QWidget window;
    window.resize(400, 300);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    OwnFolderChooser chooser;
    chooser.setSilenceLimit(300);
    std::optional<Finished> seen;
    QObject::connect(&chooser, &OwnFolderChooser::finished,
                     [&](Outcome outcome, const QString& folder) { seen = Finished{outcome, folder}; });
    chooser.open(&window, {QStringLiteral("Choose"), QStringLiteral("Choose"), QStringLiteral("/")});
    const pid_t pid = chooser.pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return chooser.stuckAlert() != nullptr; }, 30'000));
    EXPECT_EQ(chooser.stuckAlert()->parentWidget(), &window);

    // Speaking again takes the alert away; silence after it brings it back.
    std::ofstream(resume) << "now";
    EXPECT_TRUE(QTest::qWaitFor([&] { return chooser.stuckAlert() == nullptr; }, 30'000));
    EXPECT_FALSE(seen);

    ::kill(pid, SIGSTOP);  // as the chooser stuck in a share: no beat, no end
    ASSERT_TRUE(QTest::qWaitFor([&] { return chooser.stuckAlert() != nullptr; }, 30'000));
    QMessageBox* alert = chooser.stuckAlert();
    // Where this program cannot end the chooser's display connection (no X11 display here, no
    // window named), the alert promises no more than is done.
    EXPECT_TRUE(alert->text().contains(QStringLiteral("its window may stay on the screen until the share answers")))
        << alert->text().toStdString();
    ASSERT_NE(alert->defaultButton(), nullptr);
    alert->defaultButton()->click();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->outcome, Outcome::closed);
    // Killed, and reaped by the event loop once it has ended: /proc no longer shows it.
    const std::string proc = "/proc/" + std::to_string(pid);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ::access(proc.c_str(), F_OK) != 0; }, 30'000));
}

// An application that ends without letting its chooser go (killed here, as by SIGKILL or a
// crash) takes the copy with it: the copy is told by the kernel as its starter ends, however it
// ends. The starter is a process of its own that opens a chooser and is killed; the copy, a
// program that would otherwise wait ten minutes, ends at once.
TEST_F(OwnFolderChooserTest, theCopyEndsWhenItsStarterIsKilled) {
    const std::string started = directory_ / "started";
    useScript(": > " + started + "; exec /usr/bin/sleep 600");
    testing::Pipe told = testing::makePipe();
    testing::ForkedChild starter = testing::ForkedChild::start([&] {
        told.read.reset();
        OwnFolderChooser chooser;
        chooser.open(nullptr, {QStringLiteral("Choose"), QStringLiteral("Choose"), QStringLiteral("/")});
        const pid_t copy = chooser.pid();
        if (::write(told.write.get(), &copy, sizeof copy) != static_cast<ssize_t>(sizeof copy)) return 1;
        for (;;) ::pause();  // never answers: its end is the kill
    });
    told.write.reset();
    pid_t copy = -1;
    ASSERT_EQ(::read(told.read.get(), &copy, sizeof copy), static_cast<ssize_t>(sizeof copy));
    ASSERT_GT(copy, 0);
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, copy, 0U)));
    ASSERT_TRUE(pidfd.valid());
    // Killed for good whatever the test finds: a copy that outlived its starter waits ten minutes.
    const auto endCopy = qScopeGuard([&] { (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0U); });
    // Running the stand-in, so past everything the copy does before it runs.
    ASSERT_TRUE(testing::waitForPath(started, std::chrono::seconds(30)));

    starter.kill();
    pollfd ended{pidfd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 30'000), 1) << "the copy outlived the application that started it";
}

// The copy gets what a toolkit program needs to show its window on this desktop and nothing
// else of this process's environment, which may hold values released to the shell it was
// started from.
TEST_F(OwnFolderChooserTest, theCopyGetsOnlyTheEnvironmentItsWindowNeeds) {
    const struct {
        const char* name;
        bool passed;
    } names[] = {
        {"DISPLAY", true},         {"HOME", true},          {"LANG", true},     {"XDG_RUNTIME_DIR", true},
        {"QT_QPA_PLATFORM", true}, {"OPENAI_API_KEY", false}, {"DATABASE_URL", false}, {"PATH", false},
    };
    std::vector<std::pair<const char*, std::optional<QByteArray>>> own;
    for (const auto& n : names) {
        own.emplace_back(n.name, qEnvironmentVariableIsSet(n.name) ? std::optional(qgetenv(n.name)) : std::nullopt);
        qputenv(n.name, QByteArray("set-for-") + n.name);
    }
    const auto restore = qScopeGuard([&] {
        for (const auto& [name, value] : own) value ? (void)qputenv(name, *value) : (void)qunsetenv(name);
    });
    const std::string seen = directory_ / "environment";
    useScript("env > '" + seen + "'; printf X >&3");
    OwnFolderChooser chooser;
    std::optional<Finished> ended;
    QObject::connect(&chooser, &OwnFolderChooser::finished,
                     [&](Outcome outcome, const QString& folder) { ended = Finished{outcome, folder}; });
    chooser.open(nullptr, {QStringLiteral("Choose"), QStringLiteral("Choose"), QStringLiteral("/")});
    ASSERT_TRUE(waitForEnd(ended));
    ASSERT_EQ(ended->outcome, Outcome::cancelled);
    std::ifstream file(seen);
    const std::string environment((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (const auto& n : names) {
        const std::string entry = std::string(n.name) + "=set-for-" + n.name;
        EXPECT_EQ(environment.find(entry) != std::string::npos, n.passed) << n.name;
    }
}

// A copy left waiting in a share that stopped answering holds a process until the share answers,
// and every chooser opened beside such a share is left so: as many as are kept, then none is
// started and the caller is told why, until one of them ends.
TEST_F(OwnFolderChooserTest, choosersLeftWaitingInASilentShareAreBounded) {
    // A share each: a look the server of its share has read waits there for good, SIGKILL
    // included, where one queued behind another look in the same share might not yet.
    std::vector<std::unique_ptr<testing::SilentFuseMount>> shares;
    const std::string starts = directory_ / "starts";
    const auto pick = [](OwnFolderChooser& chooser, std::optional<Finished>& ended) {
        QObject::connect(&chooser, &OwnFolderChooser::finished,
                         [&](Outcome outcome, const QString& folder) { ended = Finished{outcome, folder}; });
        chooser.open(nullptr, {QStringLiteral("Choose"), QStringLiteral("Choose"), QStringLiteral("/")});
    };
    std::vector<pid_t> left;
    for (std::size_t i = 0; i < StuckWorkers::limit; ++i) {
        const std::string share = directory_ / ("share" + std::to_string(i));
        ASSERT_EQ(::mkdir(share.c_str(), 0700), 0);
        std::string whyNot;
        shares.push_back(testing::SilentFuseMount::mount(share, whyNot));
        if (!shares.back()) GTEST_SKIP() << whyNot;
        useScript("echo started >> '" + starts + "'; printf . >&3; exec cat '" + share + "/file'");
        OwnFolderChooser chooser;
        std::optional<Finished> ended;
        pick(chooser, ended);
        ASSERT_GT(chooser.pid(), 0);
        ASSERT_TRUE(shares.back()->waitForRequests(1)) << "chooser " << i << " never looked into its share";
        left.push_back(chooser.pid());
        chooser.abandon();
    }
    testing::MountWatchdog watchdog(shares.front(), std::chrono::seconds(120));
    {
        OwnFolderChooser chooser;
        std::optional<Finished> ended;
        pick(chooser, ended);
        ASSERT_TRUE(waitForEnd(ended));
        EXPECT_EQ(ended->outcome, Outcome::tooManyWaiting);
        EXPECT_EQ(chooser.pid(), -1);
    }
    std::ifstream started(starts);
    const std::string lines((std::istreambuf_iterator<char>(started)), std::istreambuf_iterator<char>());
    EXPECT_EQ(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')), StuckWorkers::limit)
        << "a chooser too many started";

    // The shares answer (their servers gone): the copies end, are reaped, and a chooser opens again.
    EXPECT_FALSE(watchdog.stop());
    shares.clear();
    for (const pid_t pid : left) {
        const std::string proc = "/proc/" + std::to_string(pid);
        EXPECT_TRUE(QTest::qWaitFor([&] { return ::access(proc.c_str(), F_OK) != 0; }, 30'000)) << pid;
    }
    useScript("printf X >&3");
    OwnFolderChooser chooser;
    std::optional<Finished> ended;
    pick(chooser, ended);
    ASSERT_TRUE(waitForEnd(ended));
    EXPECT_EQ(ended->outcome, Outcome::cancelled);
}

// A home holding shares that stopped answering: Qt's list of the folder waits behind them, and
// the dialog says which and what to do instead. A share whose connection was cut answers at once
// (with an error), so it is not named.
TEST_F(OwnFolderChooserTest, theSharesInTheStartFolderThatDoNotAnswerAreNamedInTheDialog) {
    const struct {
        std::vector<std::string> silent;
        std::vector<std::string> cut;
        std::string said;
    } cases[] = {
        {{"dead"},
         {"gone"},
         "~/dead does not answer, perhaps a share that stopped answering. Folders may be missing from the list "
         "while it does not answer; type the path of the folder to choose it."},
        {{"dead", "nfs"},
         {},
         "~/dead, ~/nfs do not answer, perhaps shares that stopped answering. Folders may be missing from the list "
         "while they do not answer; type the path of the folder to choose it."},
        // Named as every path is shown: a line break in it written out, not breaking the note.
        {{"dead\nshare"},
         {},
         "~/dead\\x0ashare does not answer, perhaps a share that stopped answering. Folders may be missing from the "
         "list while it does not answer; type the path of the folder to choose it."},
    };
    const QByteArray ownHome = qgetenv("HOME");
    const auto restore = qScopeGuard([&] { qputenv("HOME", ownHome); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        const testing::TempDirectory home;
        qputenv("HOME", QByteArray::fromStdString(home.path()));
        ASSERT_EQ(::mkdir((home / "web").c_str(), 0700), 0);
        // Qt's dialog writes its state into the user's settings as it closes, under a folder Qt
        // works out once a process: kept in this row's home, which goes with it.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(home / ".config"));
        // The dialog outlives the mounts: its list's thread, waiting in a silent one, is let go
        // as the mounts go, before the dialog waits for that thread as it closes.
        QFileDialog dialog(nullptr, QStringLiteral("Choose"));
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks |
                          QFileDialog::DontUseNativeDialog);
        std::vector<std::unique_ptr<testing::SilentFuseMount>> mounts;
        for (const std::vector<std::string>* names : {&c.silent, &c.cut}) {
            for (const std::string& name : *names) {
                ASSERT_EQ(::mkdir((home / name).c_str(), 0700), 0);
                std::string whyNot;
                mounts.push_back(testing::SilentFuseMount::mount(home / name, whyNot));
                if (!mounts.back()) GTEST_SKIP() << whyNot;
                if (names == &c.cut) mounts.back()->cutConnection();
            }
        }
        testing::MountWatchdog watchdog(mounts.front(), std::chrono::seconds(120));

        dialog.setDirectory(QString::fromStdString(home.path()));
        OwnFolderChooser::noteSilentShares(dialog, QString::fromStdString(home.path()));
        const auto note = [&] {
            return dialog.findChild<QLabel*>(QStringLiteral("hushwarden.folder-chooser.silent-share"));
        };
        ASSERT_TRUE(QTest::qWaitFor([&] { return note() != nullptr; }, 30'000)) << "the dialog said nothing of it";
        EXPECT_EQ(note()->text().toStdString(), c.said);
        EXPECT_EQ(note()->parentWidget(), &dialog);
        EXPECT_FALSE(watchdog.stop()) << "this thread waited in a share";
        mounts.clear();
    }
}

}  // namespace
}  // namespace hushwarden
