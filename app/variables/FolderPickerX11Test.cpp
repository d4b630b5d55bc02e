// Import .env's folder dialog on a real X server with a window manager (a virtual display,
// openbox), typed at through the server's test extension as a keyboard types. What the person
// sees after the dialog is Qt's own idea of which window is active: it draws the focus ring,
// and Tab moves, only in that window. Offscreen there is no window manager to hand the keyboard
// back, so this runs where one does.
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>

#include "app/variables/VariablesSheets.h"
#include "platform/desktop/XcbOwners.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

// Every wait ends as soon as what it waits for shows; the limit leaves room for a sanitized
// build on a busy machine.
constexpr int kWaitMilliseconds = 15000;

// Whether a window manager has announced itself on the root window, as the desktop standard
// has it do once it manages windows.
bool windowManagerRuns() {
    const xcb::Connection connection(xcb_connect(nullptr, nullptr));
    if (xcb_connection_has_error(connection.get()) != 0) return false;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection.get())).data;
    static constexpr char name[] = "_NET_SUPPORTING_WM_CHECK";
    const xcb::Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        connection.get(), xcb_intern_atom(connection.get(), 1, sizeof name - 1, name), nullptr));
    if (!atom || atom->atom == XCB_ATOM_NONE) return false;
    const xcb::Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(
        connection.get(),
        xcb_get_property(connection.get(), 0, screen->root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr));
    return property && xcb_get_property_value_length(property.get()) == 4;
}

// Whether a shown window becomes Qt's active window, asked for again every half second until
// it is. The announcement above comes early in a window manager's start: openbox maps a window
// shown before it has finished starting but gives it no focus, and takes a request to activate
// it only once it runs.
bool becomesActive(QWidget& window) {
    QElapsedTimer sinceAsked;
    return QTest::qWaitFor(
        [&] {
            if (window.isActiveWindow()) return true;
            if (!sinceAsked.isValid() || sinceAsked.hasExpired(500)) {
                window.activateWindow();
                sinceAsked.start();
            }
            return false;
        },
        kWaitMilliseconds);
}

// Types as a keyboard does, to wherever the server sends the keys.
void typeKeys(const QStringList& arguments) {
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), arguments), 0);
}

// A folder check the test lets go of when it chooses; bounded, so that a check left held fails
// the test rather than hanging it.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    int entered = 0;

    void release() {
        {
            const std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
    int checks() {
        const std::lock_guard lock(mutex);
        return entered;
    }
};

// How the folder check answers: at once, as a local folder does; held until the person has
// typed on and opened the completion list again; or held until the wait alert has come up over
// the dialog, as on a mount that is slow to answer.
enum class Check { answersAtOnce, heldWhileTheListOpensAgain, heldPastTheWaitAlert };

class FolderPickerX11Test : public ::testing::TestWithParam<Check> {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "not on an X server";
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) GTEST_SKIP() << "no xdotool";
        ASSERT_TRUE(QTest::qWaitFor(windowManagerRuns, kWaitMilliseconds)) << "no window manager came up";
    }
};

// The person types the folder's path, which opens the name field's completion list, and
// presses Return. Once the check has taken the folder, the window the dialog was opened over is
// Qt's active window again, and Tab moves between its fields. Qt takes no window's activation
// while a popup is open, so the list must be gone by the time the dialog goes: whether the
// window manager's focus comes before the list would close otherwise is a race, which the
// whole path alone loses only now and then. A check that outlasts its limit has put the wait
// alert over the dialog by then: the keyboard still comes back to the window behind.
TEST_P(FolderPickerX11Test, TheWindowBehindTakesTheKeyboardBackAfterAFolderChosenFromTheCompletionList) {
    const bool held = GetParam() != Check::answersAtOnce;
    const testing::TempDirectory home;
    testing::makeDirectory(home / "project");
    testing::makeDirectory(home / "project-notes");  // the list shows more than the one typed

    QWidget window;
    window.setWindowTitle(QStringLiteral("Behind"));
    auto* layout = new QVBoxLayout(&window);
    auto* first = new QLineEdit(&window);
    auto* second = new QLineEdit(&window);
    layout->addWidget(first);
    layout->addWidget(second);
    window.resize(400, 200);
    window.show();
    ASSERT_TRUE(becomesActive(window)) << "the window manager gave the first window no focus";
    first->setFocus();

    const auto gate = std::make_shared<Gate>();
    if (!held) gate->release();
    const auto releaseOnExit = qScopeGuard([gate] { gate->release(); });
    DotEnvFolderPicker picker;
    picker.setDesktopBus(std::nullopt);  // Qt's dialog, the one that has a completion list
    // Typing on comes before any wait alert, however slow the machine: the alert would take the
    // keyboard from the dialog.
    if (GetParam() == Check::heldWhileTheListOpensAgain) picker.setWaitLimit(std::chrono::minutes(10));
    picker.setValidator([gate](const std::string&) {
        std::unique_lock lock(gate->mutex);
        ++gate->entered;
        gate->opened.wait_for(lock, std::chrono::seconds(30), [&] { return gate->open; });
    });
    std::optional<std::string> chosen;
    picker.present(&window, [&](std::string folder) { chosen = std::move(folder); });
    ASSERT_TRUE(picker.dialog());
    QFileDialog* dialog = picker.dialog();
    std::optional<bool> popupAsItWent;
    QObject::connect(dialog, &QDialog::finished, &window,
                     [&] { popupAsItWent = QApplication::activePopupWidget() != nullptr; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->isActiveWindow(); }, kWaitMilliseconds))
        << "the dialog never had the keyboard";

    typeKeys({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
              QString::fromStdString(home / "project")});
    ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }, kWaitMilliseconds))
        << "typing a path opened no completion list";
    typeKeys({QStringLiteral("key"), QStringLiteral("Return")});
    if (held) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return gate->checks() == 1; }, kWaitMilliseconds)) << "Return chose nothing";
        QCoreApplication::processEvents();
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "the completion list stayed open over the check";
        if (GetParam() == Check::heldWhileTheListOpensAgain) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->isActiveWindow(); }, kWaitMilliseconds))
                << "the dialog lost the keyboard while its folder was checked";
            typeKeys({QStringLiteral("key"), QStringLiteral("BackSpace")});
            ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }, kWaitMilliseconds))
                << "typing on opened no completion list";
        } else {
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    const auto* alert = dialog->findChild<QMessageBox*>(QStringLiteral("importWait"));
                    return alert != nullptr && alert->isActiveWindow();
                },
                kWaitMilliseconds))
                << "no wait alert took the keyboard over the dialog";
        }
        gate->release();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return chosen.has_value(); }, kWaitMilliseconds)) << "the check chose nothing";
    EXPECT_EQ(*chosen, home / "project");
    EXPECT_EQ(popupAsItWent, std::optional<bool>(false)) << "the completion list was still open as the dialog went";
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isActiveWindow(); }, kWaitMilliseconds))
        << "the window behind the dialog was never active again";
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->hasFocus(); }, kWaitMilliseconds))
        << "the window behind the dialog got no keyboard focus back";
    typeKeys({QStringLiteral("key"), QStringLiteral("Tab")});
    EXPECT_TRUE(QTest::qWaitFor([&] { return second->hasFocus(); }, kWaitMilliseconds)) << "Tab moved nothing";
}

INSTANTIATE_TEST_SUITE_P(Checks, FolderPickerX11Test,
                         ::testing::Values(Check::answersAtOnce, Check::heldWhileTheListOpensAgain,
                                           Check::heldPastTheWaitAlert),
                         [](const ::testing::TestParamInfo<Check>& row) {
                             switch (row.param) {
                             case Check::answersAtOnce: return "AnsweredAtOnce";
                             case Check::heldWhileTheListOpensAgain: return "HeldWhileTheListOpensAgain";
                             case Check::heldPastTheWaitAlert: return "HeldPastTheWaitAlert";
                             }
                             return "";
                         });

}  // namespace
}  // namespace hushwarden
