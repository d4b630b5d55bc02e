// The password prompt's hold on the keyboard on a real X server (a virtual display, no window
// manager), against another X client: a window that had the focus (a terminal) and a program
// that grabs the keyboard itself. Keys are typed through the server's test extension (xdotool),
// as a keyboard types them, so they go wherever the server sends them.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>

#include "app/components/KitStyle.h"
#include "app/shell/AuthenticationDialog.h"
#include "platform/desktop/XcbOwners.h"

namespace hushwarden {
namespace {

// Every wait ends as soon as what it waits for shows; the limit leaves room for a sanitized
// build on a busy machine.
constexpr int kWaitMilliseconds = 15000;

// Another X client: a window of its own that it focuses, as a terminal the person typed in,
// counting the keys that reach it there or through a grab of its own.
class OtherClient {
public:
    OtherClient() : connection_(xcb_connect(nullptr, nullptr)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_.get())).data;
        root_ = screen->root;
        window_ = xcb_generate_id(connection_.get());
        const std::uint32_t events = XCB_EVENT_MASK_KEY_PRESS;
        xcb_create_window(connection_.get(), XCB_COPY_FROM_PARENT, window_, root_, 0, 0, 300, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &events);
        xcb_map_window(connection_.get(), window_);
        sync();
        xcb_set_input_focus(connection_.get(), XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        sync();
    }

    // The status of a grab of the keyboard by this client; a successful one is kept.
    std::uint8_t grab() {
        const xcb::Reply<xcb_grab_keyboard_reply_t> reply(xcb_grab_keyboard_reply(
            connection_.get(),
            xcb_grab_keyboard(connection_.get(), 0, root_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr));
        return reply ? reply->status : 0xff;
    }
    void release() {
        xcb_ungrab_keyboard(connection_.get(), XCB_CURRENT_TIME);
        sync();
    }
    // Whether the keyboard is free for a grab of another program just now.
    bool keyboardFree() {
        if (grab() != XCB_GRAB_STATUS_SUCCESS) return false;
        release();
        return true;
    }
    int keys() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_.get())) {
            if ((event->response_type & 0x7f) == XCB_KEY_PRESS) ++keys_;
            std::free(event);
        }
        return keys_;
    }

private:
    void sync() { std::free(xcb_get_input_focus_reply(connection_.get(), xcb_get_input_focus(connection_.get()), nullptr)); }

    xcb::Connection connection_;
    xcb_window_t root_ = 0;
    xcb_window_t window_ = 0;
    int keys_ = 0;
};

// Types as a keyboard does, to wherever the server sends the keys.
void typeKeys(const QStringList& arguments) {
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), arguments), 0);
}

void saveScreenshot(QWidget& widget, const std::string& name) {
    const char* folder = std::getenv("HUSHWARDEN_SCREENSHOTS");
    if (folder == nullptr || *folder == '\0') return;
    std::filesystem::create_directories(folder);
    for (const kit::Scheme scheme : {kit::Scheme::light, kit::Scheme::dark}) {
        kit::KitEnvironment environment;
        environment.scheme = scheme;
        kit::applyKitAppearance(environment);
        QCoreApplication::processEvents();
        widget.grab().save(QString::fromStdString(std::string(folder) + "/" + name + "-" +
                                                  (scheme == kit::Scheme::dark ? "dark" : "light") + ".png"));
    }
    kit::applyKitAppearance({});
}

class PromptKeyboardX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "not on an X server";
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) GTEST_SKIP() << "no xdotool";
        keyboard_ = x11DesktopKeyboard();
        ASSERT_NE(keyboard_, nullptr);
    }
    std::shared_ptr<DesktopKeyboard> keyboard_;
};

// The prompt holds the keyboard while it asks: what is typed as it takes the keyboard (the rest
// of a command for the terminal, its Return) goes nowhere, neither into the field nor to the
// window the person had focused; once it says it is ready, the password typed reaches its field
// alone, the desktop having told the time it became ready; no other program can take the
// keyboard meanwhile, and once it takes the answer's Return it has let go before the keyboard is
// handed back.
TEST_F(PromptKeyboardX11Test, TheTypedPasswordReachesThePromptAloneAndTheKeyboardIsFreeWhenHandedBack) {
    OtherClient terminal;
    AuthenticationDialog dialog(QStringLiteral("release protected variables to a new local zsh session"),
                                QStringLiteral("Deny"), nullptr, keyboard_);
    std::optional<bool> freeWhenTaken;
    QObject::connect(&dialog, &AuthenticationDialog::answerTaken, &dialog,
                     [&] { freeWhenTaken = terminal.keyboardFree(); });
    std::optional<std::string> answer;
    QObject::connect(&dialog, &AuthenticationDialog::answered, &dialog,
                     [&](const std::shared_ptr<std::optional<SecretBytes>>& typed) {
                         if (typed->has_value()) answer = std::string((*typed)->exposeText());
                     });
    // The person types on in the terminal as the prompt comes up: the first keys reach the
    // terminal, the rest the prompt as it takes the keyboard.
    QProcess typing;
    typing.start(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("60"),
                                             QStringLiteral("ls\nls\nls\nls\nls\nls\nls\n")});
    ASSERT_TRUE(typing.waitForStarted(kWaitMilliseconds));
    dialog.show();
    dialog.ask(QStringLiteral("Password: "), AnswerVisibility::hidden);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.holdsKeyboard(); }, kWaitMilliseconds))
        << "the prompt never had the keyboard";
    EXPECT_EQ(terminal.grab(), XCB_GRAB_STATUS_ALREADY_GRABBED) << "another program could take the keyboard";
    ASSERT_TRUE(QTest::qWaitFor([&] { return typing.state() == QProcess::NotRunning; }, kWaitMilliseconds));
    const int beforeTheGrab = terminal.keys();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.takesAnswer(); }, kWaitMilliseconds))
        << "the prompt never became ready";
    EXPECT_TRUE(dialog.answerField().text().isEmpty()) << "keys typed as the prompt took the keyboard reached it";
    EXPECT_FALSE(answer.has_value()) << "a Return typed as the prompt took the keyboard answered it";
    EXPECT_FALSE(keyboard_->marking());
    EXPECT_TRUE(keyboard_->markedAt().has_value()) << "the desktop never said what time the prompt became ready";
    // Keys the terminal did not get reached the prompt while it settled (three presses to each
    // "ls" and its Return): once ready it says they were not used.
    constexpr int typedKeys = 7 * 3;
    EXPECT_EQ(dialog.hintLabel().text().toStdString(),
              beforeTheGrab < typedKeys ? AuthenticationDialog::typedBeforeReadyText().toStdString()
                                        : std::string("Enter your login password to allow this."));

    typeKeys({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), QStringLiteral("s3cret")});
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.answerField().text() == QLatin1String("s3cret"); }, kWaitMilliseconds))
        << dialog.answerField().text().size() << " characters reached the field";
    typeKeys({QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, kWaitMilliseconds));
    EXPECT_EQ(*answer, "s3cret");
    EXPECT_EQ(freeWhenTaken, std::optional<bool>(true)) << "the prompt still held the keyboard as it was handed back";
    EXPECT_EQ(terminal.keys(), beforeTheGrab) << "keys reached the window that had the focus";
    EXPECT_TRUE(terminal.keyboardFree());
    dialog.reject();
}

// Another program holds the keyboard as the prompt comes up: the prompt says so in place of its
// hint, and what is typed goes to that program, never into the field. Once the program lets
// go the prompt takes the keyboard on its own, with its hint back and an empty field, and what
// is typed from then on is the answer. Pictures of both states in both schemes.
TEST_F(PromptKeyboardX11Test, AKeyboardHeldByAnotherProgramIsSaidAndTakenOnceFree) {
    OtherClient holder;
    ASSERT_EQ(holder.grab(), XCB_GRAB_STATUS_SUCCESS);
    AuthenticationDialog dialog(QStringLiteral("release protected variables to a new local zsh session"),
                                QStringLiteral("Deny"), nullptr, keyboard_);
    dialog.show();
    dialog.ask(QStringLiteral("Password: "), AnswerVisibility::hidden);
    const QString held = AuthenticationDialog::hintText(AuthenticationDialog::KeyboardLack::heldElsewhere);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.hintLabel().text() == held; }, kWaitMilliseconds));
    EXPECT_FALSE(dialog.holdsKeyboard());
    EXPECT_EQ(dialog.answerField().accessibleDescription(), held);
    EXPECT_FALSE(dialog.answerField().isEnabled());
    EXPECT_FALSE(dialog.okButton().isEnabled());
    EXPECT_EQ(dialog.focusWidget(), nullptr) << "a control that has the focus looks like the answer";
    EXPECT_FALSE(dialog.cancelButton().isDefault()) << "the cancel button looks like the answer";
    typeKeys({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), QStringLiteral("early")});
    EXPECT_TRUE(QTest::qWaitFor([&] { return holder.keys() >= 5; }, kWaitMilliseconds))
        << "the keys did not reach the program holding them";
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog.answerField().text().isEmpty());
    saveScreenshot(dialog, "prompt-keyboard-held-elsewhere");

    holder.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.takesAnswer(); }, kWaitMilliseconds))
        << "the prompt did not take the freed keyboard";
    EXPECT_EQ(dialog.hintLabel().text().toStdString(), "Enter your login password to allow this.");
    EXPECT_TRUE(dialog.answerField().isEnabled());
    EXPECT_FALSE(dialog.answerField().isReadOnly());
    EXPECT_TRUE(dialog.answerField().text().isEmpty());
    typeKeys({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), QStringLiteral("pw")});
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.answerField().text() == QLatin1String("pw"); }, kWaitMilliseconds));
    EXPECT_TRUE(dialog.okButton().isEnabled());
    EXPECT_EQ(holder.keys(), 5) << "keys typed once the prompt had the keyboard went elsewhere";
    saveScreenshot(dialog, "prompt-keyboard-taken");
    dialog.reject();
    EXPECT_TRUE(holder.keyboardFree()) << "the prompt kept the keyboard after it closed";
}

}  // namespace
}  // namespace hushwarden
