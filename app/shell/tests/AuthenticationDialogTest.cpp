// The device owner's dialog as the PAM conversation: the authenticating thread waits for
// the answer typed on the application's thread; cancel, the request's cancellation and
// the dialog's own limit each end the wait with no answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "app/components/testing/TextLines.h"
#include "app/components/testing/UnnamedControls.h"
#include "app/shell/AuthenticationDialog.h"
#include "app/shell/tests/FakeDesktopKeyboard.h"

namespace hushwarden {
namespace {

bool pumpUntil(const std::function<bool()>& condition, int milliseconds = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

struct Conversation {
    QObject context;
    AuthenticationCancellation cancellation;
    std::unique_ptr<DialogAuthenticationConversation> conversation;
    std::string reason;
    PromptRequester requester = PromptRequester::application;

    explicit Conversation(std::chrono::milliseconds limit = std::chrono::seconds(120), std::string why = "unlock activity",
                          std::shared_ptr<DesktopKeyboard> keyboard = x11DesktopKeyboard())
        : conversation(std::make_unique<DialogAuthenticationConversation>(&context, limit, std::move(keyboard))),
          reason(std::move(why)) {}

    // begin, an info line and one question on a worker thread, as PAM would ask.
    std::future<std::optional<std::string>> ask() {
        return std::async(std::launch::async, [this]() -> std::optional<std::string> {
            conversation->begin(AuthenticationPrompt{reason, "Deny", cancellation, requester});
            conversation->showInfo("Place your finger on the <i>reader</i>");
            auto answer = conversation->askSecret("Password: ", AnswerVisibility::hidden);
            conversation->end();
            if (!answer) return std::nullopt;
            return std::string(answer->exposeText());
        });
    }

    // The question asked, and the prompt with the keyboard, settled to answer it unless `settled`
    // is false.
    AuthenticationDialog* waitForQuestion(bool settled = true) {
        AuthenticationDialog* dialog = nullptr;
        pumpUntil([&] {
            dialog = conversation->dialog();
            return dialog != nullptr && (settled ? dialog->takesAnswer() : dialog->isAsking() && dialog->holdsKeyboard());
        });
        return dialog;
    }
};

std::optional<std::string> finish(std::future<std::optional<std::string>>& result) {
    pumpUntil([&] { return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
    return result.get();
}

// While PAM checks an answer the field keeps the keyboard, "OK" stays the default and the
// prompt says it is checking: a second Return does nothing, and never cancels the check.
TEST(AuthenticationDialogTest, ASecondReturnWhileCheckingNeitherCancelsNorAnswersAgain) {
    Conversation c;
    std::promise<void> checked;
    auto result = std::async(std::launch::async, [&]() -> std::vector<std::optional<std::string>> {
        std::vector<std::optional<std::string>> answers;
        c.conversation->begin(AuthenticationPrompt{c.reason, "Deny", c.cancellation});
        auto first = c.conversation->askSecret("Password: ", AnswerVisibility::hidden);
        answers.push_back(first ? std::optional<std::string>(std::string(first->exposeText())) : std::nullopt);
        checked.get_future().wait();  // PAM takes its time over the answer
        c.conversation->attemptNotAccepted();
        auto second = c.conversation->askSecret("Password: ", AnswerVisibility::hidden);
        answers.push_back(second ? std::optional<std::string>(std::string(second->exposeText())) : std::nullopt);
        c.conversation->end();
        return answers;
    });
    AuthenticationDialog* dialog = c.waitForQuestion();
    ASSERT_NE(dialog, nullptr);
    dialog->activateWindow();
    dialog->answerField().setFocus();
    QTest::keyClicks(&dialog->answerField(), QStringLiteral("wrong"));
    QTest::keyClick(&dialog->answerField(), Qt::Key_Return);
    ASSERT_FALSE(dialog->isAsking());

    EXPECT_EQ(QApplication::focusWidget(), &dialog->answerField());
    EXPECT_TRUE(dialog->okButton().isDefault());
    EXPECT_FALSE(dialog->cancelButton().hasFocus());
    EXPECT_TRUE(dialog->messageLabel().isVisibleTo(dialog));
    EXPECT_EQ(dialog->messageLabel().text(), QStringLiteral("Checking…"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog->isVisible());

    checked.set_value();
    dialog = c.waitForQuestion();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(QApplication::focusWidget(), &dialog->answerField());
    EXPECT_NE(dialog->messageLabel().text(), QStringLiteral("Checking…"));
    QTest::keyClicks(&dialog->answerField(), QStringLiteral("right"));
    QTest::keyClick(&dialog->answerField(), Qt::Key_Return);
    pumpUntil([&] { return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
    EXPECT_EQ(result.get(), (std::vector<std::optional<std::string>>{"wrong", "right"}));
}

// PAM may send an error ("Authentication failure") and then information for the next try:
// the error is in the kit's red, and the information after it in the window's text colour.
TEST(AuthenticationDialogTest, AnErrorIsRedAndTheInformationAfterItIsNot) {
    AuthenticationDialog dialog(QStringLiteral("unlock activity"), QStringLiteral("Deny"));
    QLabel& message = dialog.messageLabel();
    dialog.showError(QStringLiteral("Authentication failure"));
    const QColor error = message.palette().color(message.foregroundRole());
    EXPECT_GT(error.redF(), error.greenF() + 0.3) << "the error reads as red";
    dialog.showInfo(QStringLiteral("Place your finger on the reader"));
    EXPECT_EQ(message.palette().color(message.foregroundRole()), dialog.palette().color(QPalette::WindowText));
}

TEST(AuthenticationDialogTest, TheTypedPasswordReachesTheAuthenticatingThread) {
    Conversation c(std::chrono::seconds(120), "reveal <b>API_TOKEN</b>");
    auto result = c.ask();
    AuthenticationDialog* dialog = c.waitForQuestion();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->reasonLabel().text().toStdString(), "reveal <b>API_TOKEN</b>");
    EXPECT_EQ(dialog->reasonLabel().textFormat(), Qt::PlainText);
    EXPECT_EQ(dialog->messageLabel().text().toStdString(), "Place your finger on the <i>reader</i>");
    EXPECT_EQ(dialog->messageLabel().textFormat(), Qt::PlainText);
    EXPECT_EQ(dialog->questionLabel().text().toStdString(), "Password: ");
    EXPECT_EQ(dialog->answerField().echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog->cancelButton().text().toStdString(), "Deny");
    EXPECT_TRUE(dialog->isModal());
    dialog->answerField().setText(QStringLiteral("correct horse"));
    dialog->okButton().click();
    EXPECT_EQ(finish(result), std::optional<std::string>("correct horse"));
    EXPECT_TRUE(pumpUntil([&] { return c.conversation->dialog() == nullptr; }));
}

// A prompt asked from a window is attached to the active window; one asked for a shell or
// the command-line tool is attached to none, whichever of ours is active, so the window
// manager neither raises that window with it nor gives it the keyboard when it closes.
TEST(AuthenticationDialogTest, OnlyAPromptAskedFromAWindowIsAttachedToTheActiveWindow) {
    QWidget window;
    window.setWindowTitle(QStringLiteral("Hushwarden"));
    window.show();
    window.activateWindow();
    ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == &window; }));
    for (const PromptRequester requester : {PromptRequester::application, PromptRequester::outsideProgram}) {
        const bool fromWindow = requester == PromptRequester::application;
        SCOPED_TRACE(fromWindow ? "asked from the window" : "asked for a program outside");
        Conversation c;
        c.requester = requester;
        auto result = c.ask();
        AuthenticationDialog* dialog = c.waitForQuestion();
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(pumpUntil([&] { return dialog->isVisible() && dialog->windowHandle() != nullptr; }));
        EXPECT_EQ(dialog->parentWidget(), fromWindow ? &window : nullptr);
        EXPECT_EQ(dialog->windowHandle()->transientParent(), fromWindow ? window.windowHandle() : nullptr);
        EXPECT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == dialog; })) << "it takes the keyboard";
        dialog->answerField().setText(QStringLiteral("correct horse"));
        dialog->okButton().click();
        EXPECT_EQ(finish(result), std::optional<std::string>("correct horse"));
        window.activateWindow();
        ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == &window; }));
    }
}

// The dialog is on screen before PAM asks; the rows that appear then must not squeeze the
// wrapped heading, which names the terminal a release goes to, and no line of it ends
// inside the terminal's path.
TEST(AuthenticationDialogTest, TheLongHeadingKeepsEveryLineOnceTheQuestionAppears) {
    Conversation c(std::chrono::seconds(120),
                   "release protected variables to a new local zsh session opened by [System] xterm \u2014 "
                   "/usr/bin/xterm");
    auto result = c.ask();
    AuthenticationDialog* dialog = c.waitForQuestion();
    ASSERT_NE(dialog, nullptr);
    pumpUntil([&] { return dialog->isVisible(); });
    QCoreApplication::processEvents();
    const auto* heading = dialog->findChild<QLabel*>(QStringLiteral("hushwarden.authentication.heading"));
    ASSERT_NE(heading, nullptr);
    ASSERT_TRUE(heading->hasHeightForWidth());
    EXPECT_GE(heading->height(), heading->heightForWidth(heading->width()));
    EXPECT_GE(dialog->height(), dialog->layout()->totalHeightForWidth(dialog->width()));
    // The terminal's path moves to the next line whole at every width the dialog takes.
    for (int width = dialog->minimumWidth(); width <= 760; width += 9) {
        dialog->resize(width, dialog->height());
        dialog->layout()->activate();
        EXPECT_FALSE(kit::testing::wrapSplits(heading->text(), heading->font(), heading->contentsRect().width(),
                                              QStringLiteral("/usr/bin/xterm")))
            << width;
    }
    dialog->cancelButton().click();
    EXPECT_EQ(finish(result), std::nullopt);
}

// A refused answer leaves the same dialog up: a line that says so, in red, an empty field
// and the question again; what the owner types next reaches the authenticating thread.
TEST(AuthenticationDialogTest, ARefusedAnswerKeepsTheDialogOpenForAnotherTry) {
    Conversation c;
    auto result = std::async(std::launch::async, [&c]() -> std::vector<std::string> {
        c.conversation->begin(AuthenticationPrompt{c.reason, "Deny", c.cancellation});
        std::vector<std::string> answers;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (attempt > 0) c.conversation->attemptNotAccepted();
            auto answer = c.conversation->askSecret("Password: ", AnswerVisibility::hidden);
            answers.emplace_back(answer ? std::string(answer->exposeText()) : "<cancel>");
        }
        c.conversation->end();
        return answers;
    });
    AuthenticationDialog* dialog = c.waitForQuestion();
    ASSERT_NE(dialog, nullptr);
    dialog->answerField().setText(QStringLiteral("corect horse"));
    dialog->okButton().click();
    ASSERT_TRUE(pumpUntil([&] { return dialog->takesAnswer(); }));
    EXPECT_EQ(c.conversation->dialog(), dialog) << "the same dialog asks again";
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->messageLabel().text().toStdString(), "That was not accepted. Try again.");
    EXPECT_TRUE(dialog->messageLabel().isVisible());
    const QColor line = dialog->messageLabel().palette().color(dialog->messageLabel().foregroundRole());
    EXPECT_GT(line.redF(), line.greenF() + 0.3) << "the line reads as red";
    EXPECT_TRUE(dialog->answerField().text().isEmpty());
    dialog->answerField().setText(QStringLiteral("correct horse"));
    EXPECT_TRUE(dialog->okButton().isEnabled());
    dialog->okButton().click();
    pumpUntil([&] { return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
    EXPECT_EQ(result.get(), (std::vector<std::string>{"corect horse", "correct horse"}));
    EXPECT_TRUE(pumpUntil([&] { return c.conversation->dialog() == nullptr; }));
}

bool noDialogShows() {
    const QWidgetList windows = QApplication::topLevelWidgets();
    return std::none_of(windows.begin(), windows.end(), [](QWidget* w) {
        return w->isVisible() && w->objectName() == "hushwarden.authentication";
    });
}

TEST(AuthenticationDialogTest, DenyApplicationCancelAndTheLimitEachEndWithoutAnAnswer) {
    {
        SCOPED_TRACE("deny");
        Conversation c;
        auto result = c.ask();
        AuthenticationDialog* dialog = c.waitForQuestion();
        ASSERT_NE(dialog, nullptr);
        dialog->answerField().setText(QStringLiteral("typed, then denied"));
        dialog->cancelButton().click();
        EXPECT_EQ(finish(result), std::nullopt);
        EXPECT_FALSE(c.cancellation.isCancelled()) << "the person's deny was taken for a time-out";
    }
    {
        SCOPED_TRACE("cancelled by the application");
        Conversation c;
        auto result = c.ask();
        ASSERT_NE(c.waitForQuestion(), nullptr);
        c.cancellation.cancel(AuthenticationCancellation::Source::application);
        EXPECT_EQ(finish(result), std::nullopt);
        EXPECT_TRUE(pumpUntil(noDialogShows));
    }
    {
        SCOPED_TRACE("the dialog's own limit");
        {
            Conversation c(std::chrono::milliseconds(300));
            auto result = c.ask();
            EXPECT_EQ(finish(result), std::nullopt);
            // Nobody cancelled: the request ends as the system's cancel, a prompt timed out.
            EXPECT_EQ(c.cancellation.source(), std::optional(AuthenticationCancellation::Source::system));
        }
        EXPECT_TRUE(pumpUntil(noDialogShows));
    }
}

// Whoever lent the prompt the keyboard hears that the prompt is done with it while the prompt
// is still on screen: as it takes the answer, and once as it closes, however it closes
// (answered, denied, cancelled or timed out).
TEST(AuthenticationDialogTest, ThePromptIsDoneWithTheKeyboardWhileStillOnScreenHoweverItCloses) {
    enum class End { answered, denied, cancelled, timedOut };
    for (const End end : {End::answered, End::denied, End::cancelled, End::timedOut}) {
        SCOPED_TRACE(static_cast<int>(end));
        Conversation c(end == End::timedOut ? std::chrono::milliseconds(500) : std::chrono::milliseconds(120000));
        c.requester = PromptRequester::outsideProgram;
        std::vector<bool> onScreenWhenDone;
        QPointer<AuthenticationDialog> shown;
        c.conversation->setDoneWithKeyboard([&] { onScreenWhenDone.push_back(shown && shown->isVisible()); });
        auto result = c.ask();
        // The prompt's own limit may end it before it has settled.
        AuthenticationDialog* dialog = c.waitForQuestion(end != End::timedOut);
        ASSERT_NE(dialog, nullptr);
        shown = dialog;
        ASSERT_TRUE(pumpUntil([&] { return dialog->isVisible(); }));
        EXPECT_TRUE(onScreenWhenDone.empty());
        switch (end) {
            case End::answered:
                dialog->answerField().setText(QStringLiteral("correct horse"));
                dialog->okButton().click();
                break;
            case End::denied: dialog->cancelButton().click(); break;
            case End::cancelled: c.cancellation.cancel(AuthenticationCancellation::Source::application); break;
            case End::timedOut: break;
        }
        (void)finish(result);
        EXPECT_TRUE(pumpUntil(noDialogShows));
        QCoreApplication::processEvents();
        EXPECT_EQ(onScreenWhenDone, (end == End::answered ? std::vector<bool>{true, true} : std::vector<bool>{true}));
    }
}

// A new shell's prompt takes the whole keyboard from its terminal as it comes up, and the
// desktop's focus with it. It lets go as it takes the password's Return, and only then is the
// keyboard handed back to the terminal, while the password is still being checked, so that what
// the person types next reaches the terminal; a refusal takes it again, with the line that says
// so, for the next try.
TEST(AuthenticationDialogTest, TheKeyboardGoesBackWithTheAnswerAndARefusalTakesItAgain) {
    constexpr std::uint64_t terminal = 0x4200007;
    std::uint64_t active = terminal;
    std::vector<std::uint64_t> asked;
    QObject context;
    AuthenticationCancellation cancellation;
    auto keyboard = std::make_shared<testing::FakeDesktopKeyboard>(active, asked);
    DialogAuthenticationConversation conversation(&context, std::chrono::seconds(120), keyboard);
    int doneWithKeyboard = 0;
    conversation.setDoneWithKeyboard([&] { ++doneWithKeyboard; });
    std::promise<void> checked;
    auto result = std::async(std::launch::async, [&]() -> std::vector<std::string> {
        conversation.begin(AuthenticationPrompt{"release variables to zsh", "Deny", cancellation,
                                                PromptRequester::outsideProgram});
        std::vector<std::string> answers;
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto answer = conversation.askSecret("Password: ", AnswerVisibility::hidden);
            answers.emplace_back(answer ? std::string(answer->exposeText()) : "<cancel>");
            if (attempt == 0) {
                checked.get_future().wait();  // PAM takes its time over the answer
                conversation.attemptNotAccepted();
            }
        }
        conversation.end();
        return answers;
    });
    AuthenticationDialog* dialog = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
        dialog = conversation.dialog();
        return dialog != nullptr && dialog->takesAnswer() && QApplication::activeWindow() == dialog;
    }));
    // The end closes the prompt at a later turn of the event loop (WA_DeleteOnClose), and its
    // closing still tells this test's keyboard and counter: the guard is taken while the prompt
    // surely exists, and the test waits on it before they go with the test.
    const QPointer<AuthenticationDialog> closing = dialog;
    const std::string prompt = std::to_string(dialog->winId());
    const std::string toTerminal = "activate " + std::to_string(terminal);
    EXPECT_EQ(keyboard->steps, (std::vector<std::string>{"grab " + prompt, "activate " + prompt}))
        << "it holds the keyboard and asks the desktop for the focus as a task bar asks";
    EXPECT_TRUE(dialog->holdsKeyboard());

    QTest::keyClicks(&dialog->answerField(), QStringLiteral("corect horse"));
    QTest::keyClick(&dialog->answerField(), Qt::Key_Return);
    ASSERT_FALSE(dialog->isAsking());
    EXPECT_EQ(keyboard->steps,
              (std::vector<std::string>{"grab " + prompt, "activate " + prompt, "release", toTerminal}))
        << "let go, then handed back, while the answer is checked";
    EXPECT_EQ(keyboard->holder, 0U);
    EXPECT_EQ(doneWithKeyboard, 1);
    EXPECT_TRUE(dialog->isVisible());
    // The terminal has it: the person types there.
    QWidget terminalWindow;
    terminalWindow.show();
    terminalWindow.activateWindow();
    ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == &terminalWindow; }));
    EXPECT_EQ(keyboard->holder, 0U) << "a prompt only checking never takes the keyboard again";

    checked.set_value();
    ASSERT_TRUE(pumpUntil([&] { return dialog->isAsking(); }));
    EXPECT_EQ(dialog->messageLabel().text().toStdString(), "That was not accepted. Try again.");
    EXPECT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == dialog; })) << "the refusal takes the keyboard";
    ASSERT_TRUE(pumpUntil([&] { return dialog->takesAnswer(); }));
    EXPECT_EQ(keyboard->holder, dialog->winId());
    EXPECT_EQ(QApplication::focusWidget(), &dialog->answerField());
    QTest::keyClicks(&dialog->answerField(), QStringLiteral("correct horse"));
    QTest::keyClick(&dialog->answerField(), Qt::Key_Return);
    pumpUntil([&] { return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
    EXPECT_EQ(result.get(), (std::vector<std::string>{"corect horse", "correct horse"}));
    EXPECT_EQ(keyboard->steps,
              (std::vector<std::string>{"grab " + prompt, "activate " + prompt, "release", toTerminal,
                                        "grab " + prompt, "activate " + prompt, "release", toTerminal}))
        << "the second answer lets go and hands it back again";
    EXPECT_TRUE(pumpUntil([&] { return !closing || !closing->isVisible(); }));
}

// Where the prompt cannot have the keyboard it says why in place of its hint, to the eye and
// to a screen reader, its field looks inactive and takes no typing, and "OK" answers nothing;
// it keeps asking, and the moment it has the keyboard (the other program let go, or the field
// was clicked where the desktop gives the keyboard to the window clicked) the hint is back and
// the field is empty: nothing that reached it before is part of the answer.
TEST(AuthenticationDialogTest, WithoutTheKeyboardThePromptSaysSoAndTakesNothingUntilItHasIt) {
    struct Case {
        const char* how;
        bool x11;  // a desktop whose keyboard can be held (the other program holds it); else no focus given
        AuthenticationDialog::KeyboardLack lack;
    };
    const std::vector<Case> cases{
        {"another program holds the keyboard, then lets go", true, AuthenticationDialog::KeyboardLack::heldElsewhere},
        {"the desktop gives another window the focus, then the field is clicked", false,
         AuthenticationDialog::KeyboardLack::notGiven},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        std::uint64_t active = 0;
        std::vector<std::uint64_t> asked;
        auto keyboard = std::make_shared<testing::FakeDesktopKeyboard>(active, asked);
        keyboard->heldElsewhere = true;
        QWidget other;
        other.show();
        AuthenticationDialog dialog(QStringLiteral("release variables to zsh"), QStringLiteral("Deny"), nullptr,
                                    c.x11 ? keyboard : nullptr);
        dialog.show();
        dialog.ask(QStringLiteral("Password: "), AnswerVisibility::hidden);
        if (!c.x11) {
            // The desktop leaves the focus where the person typed.
            ASSERT_TRUE(pumpUntil([&] { return dialog.isActiveWindow(); }));
            other.activateWindow();
            ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == &other; }));
        }
        const QString lacking = AuthenticationDialog::hintText(c.lack);
        ASSERT_TRUE(pumpUntil([&] { return dialog.hintLabel().text() == lacking; }))
            << dialog.hintLabel().text().toStdString();
        EXPECT_NE(lacking, AuthenticationDialog::hintText(AuthenticationDialog::KeyboardLack::none));
        EXPECT_FALSE(dialog.holdsKeyboard());
        EXPECT_EQ(dialog.answerField().accessibleDescription(), lacking);
        EXPECT_FALSE(dialog.answerField().isEnabled()) << "the field looks inactive";
        EXPECT_TRUE(dialog.answerField().isReadOnly());
        EXPECT_FALSE(dialog.okButton().isEnabled());
        // Keys that reach it meanwhile (an input method's, a synthetic one) are no answer.
        QTest::keyClicks(&dialog.answerField(), QStringLiteral("ls"));
        QTest::keyClick(&dialog.answerField(), Qt::Key_Return);
        EXPECT_TRUE(dialog.isAsking()) << "a Return answered a prompt without the keyboard";
        dialog.answerField().setText(QStringLiteral("typed-before"));
        // Still refused some time on: it keeps saying so.
        QTest::qWait(300);
        EXPECT_EQ(dialog.hintLabel().text(), lacking);

        if (c.x11) {
            keyboard->heldElsewhere = false;
        } else {
            QTest::mouseClick(&dialog.answerField(), Qt::LeftButton);
        }
        ASSERT_TRUE(pumpUntil([&] { return dialog.takesAnswer(); }));
        EXPECT_EQ(dialog.hintLabel().text(), AuthenticationDialog::hintText(AuthenticationDialog::KeyboardLack::none));
        EXPECT_EQ(dialog.answerField().accessibleDescription(), dialog.hintLabel().text());
        EXPECT_TRUE(dialog.answerField().text().isEmpty()) << "what reached the field before it had the keyboard stayed";
        EXPECT_TRUE(dialog.answerField().isEnabled());
        EXPECT_FALSE(dialog.answerField().isReadOnly());
        EXPECT_EQ(dialog.focusWidget(), &dialog.answerField());
        QTest::keyClicks(&dialog.answerField(), QStringLiteral("typed-after"));
        EXPECT_TRUE(dialog.okButton().isEnabled());
        if (c.x11) {
            EXPECT_EQ(keyboard->holder, dialog.winId());
        }
        dialog.reject();
    }
}

// Every answer the dialog gives, in order: the typed text, or nothing for a cancel. Kept by the
// dialog's connection, so that it lasts as long as the dialog does.
const std::vector<std::optional<std::string>>& answersOf(AuthenticationDialog& dialog) {
    auto kept = std::make_shared<std::vector<std::optional<std::string>>>();
    QObject::connect(&dialog, &AuthenticationDialog::answered, &dialog,
                     [kept](const std::shared_ptr<std::optional<SecretBytes>>& answer) {
                         kept->push_back(answer->has_value()
                                             ? std::optional<std::string>(std::string((*answer)->exposeText()))
                                             : std::nullopt);
                     });
    return *kept;
}

// Sends one key press and its release with the desktop's stamp, as the X11 platform delivers it.
void sendKey(QWidget* to, int key, const QString& text, ulong stamp) {
    for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent event(type, key, Qt::NoModifier, text);
        event.setTimestamp(stamp);
        QApplication::sendEvent(to, &event);
    }
}

// Types TEXT into WIDGET a key at a time, each stamped one after the last.
void typeText(QWidget* widget, const QString& text, ulong& stamp) {
    for (const QChar letter : text) sendKey(widget, letter.unicode(), letter, ++stamp);
}

// A release prompt on a desktop the test plays, asked and ready for the password.
struct ReadyPrompt {
    std::uint64_t active = 0;
    std::vector<std::uint64_t> asked;
    std::shared_ptr<testing::FakeDesktopKeyboard> keyboard =
        std::make_shared<testing::FakeDesktopKeyboard>(active, asked);
    AuthenticationDialog dialog{QStringLiteral("release variables to zsh"), QStringLiteral("Deny"), nullptr, keyboard};
    const std::vector<std::optional<std::string>>& answers = answersOf(dialog);

    // Whether it became ready.
    [[nodiscard]] bool ask() {
        dialog.show();
        dialog.ask(QStringLiteral("Password: "), AnswerVisibility::hidden);
        return pumpUntil([&] { return dialog.takesAnswer(); }, 30000);
    }
};

// Each time the prompt takes the keyboard it first settles: it says it is not ready, to the eye
// and to a screen reader, its field is greyed and "OK" takes nothing (the cancel button still
// denies at once), and every key then (the rest of a command typed for the terminal, its Return,
// a Space on the cancel button) goes nowhere, and keys that go on coming keep it from being ready. Then it says it is
// ready and takes what is typed from then on, but never an empty answer, nor a key the desktop
// stamped before the prompt held the keyboard, whenever that key arrives.
TEST(AuthenticationDialogTest, KeysTypedAsThePromptTakesTheKeyboardGoNowhereNorDoesAnEmptyAnswer) {
    std::uint64_t active = 0;
    std::vector<std::uint64_t> asked;
    auto keyboard = std::make_shared<testing::FakeDesktopKeyboard>(active, asked);
    constexpr std::uint32_t grabbed = 50000;
    keyboard->clock = grabbed;
    AuthenticationDialog dialog(QStringLiteral("release variables to zsh"), QStringLiteral("Deny"), nullptr, keyboard);
    const std::vector<std::optional<std::string>>& answers = answersOf(dialog);
    dialog.show();
    dialog.ask(QStringLiteral("Password: "), AnswerVisibility::hidden);
    ASSERT_TRUE(pumpUntil([&] { return dialog.holdsKeyboard(); }));
    const QString settling = AuthenticationDialog::settlingText();
    const QString readyText = AuthenticationDialog::hintText(AuthenticationDialog::KeyboardLack::none);
    ASSERT_NE(settling, readyText);
    EXPECT_FALSE(dialog.takesAnswer());
    EXPECT_EQ(dialog.hintLabel().text(), settling);
    EXPECT_EQ(dialog.answerField().accessibleDescription(), settling);
    EXPECT_FALSE(dialog.answerField().isEnabled()) << "the field looks inactive";
    EXPECT_FALSE(dialog.okButton().isEnabled());
    EXPECT_TRUE(dialog.cancelButton().isEnabled()) << "settling greyed the cancel button";

    // Typed on for two seconds, as someone finishing a command for the terminal does while the
    // prompt comes up (fixed here, not taken from the prompt's own settling time): every key
    // reaches one of its controls, as keys reach whichever has the focus, and none counts.
    struct Key {
        int key;
        QString text;
    };
    const std::vector<Key> keys{
        {Qt::Key_L, "l"}, {Qt::Key_S, "s"}, {Qt::Key_Return, "\r"}, {Qt::Key_Space, " "}, {Qt::Key_Enter, "\r"}};
    const std::vector<QWidget*> targets{&dialog, &dialog.answerField(), &dialog.cancelButton()};
    QElapsedTimer typing;
    typing.start();
    ulong stamp = grabbed + 1;
    constexpr qint64 typedFor = 2000;
    for (std::size_t n = 0; typing.elapsed() < typedFor; ++n) {
        const Key& key = keys[n % keys.size()];
        sendKey(targets[n % targets.size()], key.key, key.text, stamp++);
        ASSERT_FALSE(dialog.takesAnswer()) << "still typing for something else, after " << n << " keys";
        QTest::qWait(40);
    }
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(dialog.isAsking());
    EXPECT_TRUE(answers.empty()) << "a key answered or cancelled the prompt before it was ready";
    EXPECT_TRUE(dialog.answerField().text().isEmpty());

    // The moment ends with the desktop's time then.
    constexpr std::uint32_t ready = 60000;
    keyboard->clock = ready;
    ASSERT_TRUE(pumpUntil([&] { return dialog.takesAnswer(); }));
    EXPECT_EQ(keyboard->markTime, std::optional<std::uint32_t>(ready));
    // Ready, it says what was typed before was not used: a password typed too early is not
    // taken for entered.
    const QString notUsed = AuthenticationDialog::typedBeforeReadyText();
    ASSERT_NE(notUsed, readyText);
    EXPECT_EQ(dialog.hintLabel().text(), notUsed);
    EXPECT_EQ(dialog.answerField().accessibleDescription(), notUsed);
    EXPECT_TRUE(dialog.answerField().isEnabled());
    EXPECT_EQ(dialog.focusWidget(), &dialog.answerField());
    EXPECT_TRUE(dialog.cancelButton().isEnabled());
    // Return on the empty field: nothing is taken, nothing reads as refused.
    EXPECT_FALSE(dialog.okButton().isEnabled());
    stamp = ready + 1;
    sendKey(&dialog.answerField(), Qt::Key_Return, QStringLiteral("\r"), stamp++);
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog.takesAnswer()) << "an empty answer was taken";
    EXPECT_TRUE(answers.empty());
    // Keys typed before the grab, or while the prompt settled, only delivered now: no part of
    // the answer.
    for (const std::uint32_t late : {grabbed - 1, ready - 1}) {
        sendKey(&dialog.answerField(), Qt::Key_X, QStringLiteral("x"), late);
        EXPECT_TRUE(dialog.answerField().text().isEmpty()) << "a key stamped at " << late << " reached the field";
    }
    EXPECT_EQ(dialog.hintLabel().text(), notUsed);
    sendKey(&dialog.answerField(), Qt::Key_P, QStringLiteral("p"), stamp++);
    // Said once: typing again is the answer begun.
    EXPECT_EQ(dialog.hintLabel().text(), readyText);
    sendKey(&dialog.answerField(), Qt::Key_Return, QStringLiteral("\r"), ready - 1);
    EXPECT_TRUE(answers.empty()) << "a Return stamped before the prompt was ready answered";
    sendKey(&dialog.answerField(), Qt::Key_W, QStringLiteral("w"), stamp++);
    sendKey(&dialog.answerField(), Qt::Key_Return, QStringLiteral("\r"), stamp++);
    EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{"pw"}));
    dialog.reject();
}

// The prompt takes typing only while the desktop shows it as the active window. Held but not yet
// activated (a window manager that keeps the terminal active), it takes no key, says why, and
// asks again when clicked. Once active and ready, the person going to another window takes the
// keyboard there: the prompt lets go at once, says so, and nothing typed then is an answer, a
// key read late before it let go included; it does not take the keyboard back by itself. Back
// at the prompt it takes the keyboard, settles first, and takes the password.
TEST(AuthenticationDialogTest, TypingCountsOnlyWhileThePromptIsTheActiveWindow) {
    constexpr std::uint64_t terminal = 0x4200007;
    constexpr std::uint64_t otherTerminal = 0x4400007;
    std::uint64_t active = terminal;
    std::vector<std::uint64_t> asked;
    auto keyboard = std::make_shared<testing::FakeDesktopKeyboard>(active, asked);
    keyboard->refusesActivation = true;
    AuthenticationDialog dialog(QStringLiteral("release variables to zsh"), QStringLiteral("Deny"), nullptr, keyboard);
    const std::vector<std::optional<std::string>>& answers = answersOf(dialog);
    dialog.show();
    dialog.ask(QStringLiteral("Password: "), AnswerVisibility::hidden);
    const QString notActive = AuthenticationDialog::hintText(AuthenticationDialog::KeyboardLack::notActive);
    ASSERT_NE(notActive, AuthenticationDialog::hintText(AuthenticationDialog::KeyboardLack::none));
    ASSERT_TRUE(pumpUntil([&] { return dialog.hintLabel().text() == notActive; }, 10000))
        << dialog.hintLabel().text().toStdString();
    EXPECT_TRUE(dialog.holdsKeyboard());
    EXPECT_FALSE(dialog.takesAnswer());
    EXPECT_FALSE(dialog.answerField().isEnabled());
    auto typeLine = [&](ulong stamp) {
        sendKey(&dialog.answerField(), Qt::Key_L, QStringLiteral("l"), stamp);
        sendKey(&dialog.answerField(), Qt::Key_S, QStringLiteral("s"), stamp + 1);
        sendKey(&dialog, Qt::Key_Return, QStringLiteral("\r"), stamp + 2);
    };
    typeLine(keyboard->clock + 100);
    EXPECT_TRUE(dialog.answerField().text().isEmpty());
    EXPECT_TRUE(answers.empty()) << "keys typed while the terminal was shown active answered the prompt";
    // The desktop activates it at last (a click on it asks again).
    asked.clear();
    QTest::mouseClick(&dialog.answerField(), Qt::LeftButton);
    EXPECT_FALSE(asked.empty()) << "a click on the prompt did not ask the desktop to activate it";
    EXPECT_EQ(std::count(asked.begin(), asked.end(), dialog.winId()), std::ssize(asked));
    keyboard->refusesActivation = false;
    active = dialog.winId();
    emit keyboard->activeWindowChanged();
    EXPECT_FALSE(dialog.takesAnswer()) << "ready at once as it became active: keys typed a moment before count";
    keyboard->clock = 70000;
    ASSERT_TRUE(pumpUntil([&] { return dialog.takesAnswer(); }));
    sendKey(&dialog.answerField(), Qt::Key_H, QStringLiteral("h"), 70001);
    sendKey(&dialog.answerField(), Qt::Key_A, QStringLiteral("a"), 70002);

    // The person goes to another terminal; a key already on its way is read after that.
    active = otherTerminal;
    typeLine(keyboard->clock + 1);
    EXPECT_EQ(dialog.answerField().text().toStdString(), "ha") << "a key read after the person left reached the field";
    EXPECT_TRUE(answers.empty());
    emit keyboard->activeWindowChanged();
    EXPECT_EQ(keyboard->holder, 0U) << "the keyboard stayed with the prompt while another window was active";
    EXPECT_EQ(keyboard->steps.back(), "release");
    EXPECT_FALSE(dialog.holdsKeyboard());
    EXPECT_FALSE(dialog.takesAnswer());
    EXPECT_EQ(dialog.hintLabel().text(), notActive);
    EXPECT_EQ(dialog.answerField().accessibleDescription(), notActive);
    EXPECT_FALSE(dialog.answerField().isEnabled());
    EXPECT_TRUE(dialog.answerField().text().isEmpty()) << "what was typed before leaving stayed in the field";
    typeLine(keyboard->clock + 10);
    QTest::qWait(300);
    EXPECT_EQ(keyboard->holder, 0U) << "the prompt took the keyboard back by itself";
    EXPECT_TRUE(dialog.isAsking());
    EXPECT_TRUE(answers.empty()) << "keys typed for another window answered the prompt";

    // Back at the prompt: it takes the keyboard, settles, and takes the password.
    active = dialog.winId();
    emit keyboard->activeWindowChanged();
    EXPECT_EQ(keyboard->holder, dialog.winId());
    EXPECT_FALSE(dialog.takesAnswer());
    EXPECT_EQ(dialog.hintLabel().text(), AuthenticationDialog::settlingText());
    keyboard->clock = 90000;
    ASSERT_TRUE(pumpUntil([&] { return dialog.takesAnswer(); }));
    sendKey(&dialog.answerField(), Qt::Key_P, QStringLiteral("p"), 90001);
    sendKey(&dialog.answerField(), Qt::Key_W, QStringLiteral("w"), 90002);
    sendKey(&dialog.answerField(), Qt::Key_Return, QStringLiteral("\r"), 90003);
    EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{"pw"}));
    dialog.reject();
}

// Waits until the prompt's settling moment is over: its end asks the desktop for its time, which
// the fake answers with `clock`.
bool settlesAt(const AuthenticationDialog& dialog, testing::FakeDesktopKeyboard& keyboard, std::uint32_t clock) {
    keyboard.clock = clock;
    return pumpUntil(
        [&] { return dialog.isSettled() && keyboard.markTime == std::optional<std::uint32_t>(clock); }, 30000);
}

// A window switch the prompt did not follow: a window that comes up by itself while the prompt is
// ready (a program's, which the window manager activates as it maps it), a program activating one
// again and again, or the window manager's switch key, which the held keyboard keeps from the
// desktop. The prompt keeps the keyboard, drops what its field held, asks to be the active window
// again, and says in one sentence that nothing typed counts until it is clicked: the rest of the
// password and its Return are no answer, and neither is a line typed for the other window once
// the prompt has settled. A click on the prompt, and the password typed whole after it, is taken.
TEST(AuthenticationDialogTest, AfterASwitchItDidNotFollowThePromptTakesNothingUntilClicked) {
    constexpr std::uint64_t newWindow = 0x4600007;
    using HeldBack = AuthenticationDialog::HeldBack;
    struct Case {
        const char* label;
        QString typedBefore;  // the first part of the password, typed before the switch
        int comings;          // how many times a program activates the window meanwhile; 0: the switch key
        Qt::KeyboardModifiers switchKey;
    };
    for (const Case& c : {Case{"a window halfway through the password", QStringLiteral("Pa5"), 1, {}},
                          Case{"a window before the first key", QString(), 1, {}},
                          Case{"a program activating a window again and again", QStringLiteral("P"), 6, {}},
                          Case{"Alt+Tab", QStringLiteral("a"), 0, Qt::AltModifier},
                          Case{"Alt+Shift+Tab", QStringLiteral("a"), 0, Qt::AltModifier | Qt::ShiftModifier},
                          Case{"Super+Tab", QString(), 0, Qt::MetaModifier}}) {
        SCOPED_TRACE(c.label);
        ReadyPrompt prompt;
        auto& [active, asked, keyboard, dialog, answers] = prompt;
        keyboard->personMoved = false;
        ASSERT_TRUE(prompt.ask());
        ulong stamp = keyboard->clock + 10;
        typeText(&dialog.answerField(), c.typedBefore, stamp);
        ASSERT_EQ(dialog.answerField().text(), c.typedBefore);
        const HeldBack why = c.comings > 0 ? HeldBack::windowCameUp : HeldBack::switchKey;

        for (int coming = 0; coming < c.comings; ++coming) {
            asked.clear();
            active = newWindow;
            emit keyboard->activeWindowChanged();
            EXPECT_EQ(keyboard->holder, dialog.winId()) << "the prompt let the keyboard go to a window nobody chose";
            EXPECT_TRUE(dialog.holdsKeyboard());
            EXPECT_TRUE(dialog.answerField().text().isEmpty()) << "what was typed stayed in the field";
            EXPECT_FALSE(dialog.takesAnswer());
            EXPECT_NE(std::find(asked.begin(), asked.end(), dialog.winId()), asked.end())
                << "the prompt did not ask to be the active window again";
            // The window manager makes it active again; the person types on meanwhile.
            emit keyboard->activeWindowChanged();
            for (const char* key : {"5", "-", "w"}) sendKey(&dialog.answerField(), key[0], QString::fromLatin1(key), ++stamp);
        }
        if (c.comings == 0) {
            const int key = (c.switchKey & Qt::ShiftModifier) ? Qt::Key_Backtab : Qt::Key_Tab;
            for (const QEvent::Type type : {QEvent::ShortcutOverride, QEvent::KeyPress, QEvent::KeyRelease}) {
                QKeyEvent event(type, key, c.switchKey, QStringLiteral("\t"));
                event.setTimestamp(++stamp);
                QApplication::sendEvent(&dialog.answerField(), &event);
            }
            EXPECT_TRUE(dialog.holdsKeyboard());
        }
        EXPECT_TRUE(dialog.answerField().text().isEmpty());
        EXPECT_EQ(dialog.hintLabel().text(), AuthenticationDialog::heldBackText(why));
        EXPECT_EQ(dialog.answerField().accessibleDescription(), dialog.hintLabel().text());
        EXPECT_FALSE(dialog.messageLabel().isVisibleTo(&dialog)) << "a second notice beside the hint";
        typeText(&dialog.answerField(), QStringLiteral("5-w"), stamp);
        sendKey(&dialog, Qt::Key_Return, QStringLiteral("\r"), ++stamp);
        EXPECT_TRUE(answers.empty()) << "the rest of the password was taken as an answer";

        // Settled, a line typed for the other window a moment later is no answer either.
        ASSERT_TRUE(settlesAt(dialog, *keyboard, 80000));
        stamp = 80010;
        typeText(&dialog.answerField(), QStringLiteral("ls -la"), stamp);
        sendKey(&dialog, Qt::Key_Return, QStringLiteral("\r"), ++stamp);
        EXPECT_TRUE(answers.empty()) << "a line typed after the prompt settled was tried as a password";
        EXPECT_FALSE(dialog.takesAnswer());
        EXPECT_FALSE(dialog.answerField().isEnabled()) << "the field looks ready to take the password";
        EXPECT_EQ(dialog.hintLabel().text(), AuthenticationDialog::heldBackText(why));

        // The person clicks the prompt and types the password whole.
        QTest::mouseClick(&dialog.answerField(), Qt::LeftButton);
        ASSERT_TRUE(pumpUntil([&shown = dialog] { return shown.takesAnswer(); }, 30000));
        EXPECT_EQ(dialog.hintLabel().text(), AuthenticationDialog::hintText(AuthenticationDialog::KeyboardLack::none));
        stamp = keyboard->clock + 1000;
        typeText(&dialog.answerField(), QStringLiteral("Pa55-word"), stamp);
        sendKey(&dialog.answerField(), Qt::Key_Return, QStringLiteral("\r"), ++stamp);
        EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{"Pa55-word"}));
        EXPECT_EQ(std::count(keyboard->steps.begin(), keyboard->steps.end(), "release"), 1)
            << "the keyboard was let go before the answer";
    }
}

// Escape and the cancel button answer at once whatever another program does: while the prompt
// settles after a window came up, while that window is still shown active, and while a program
// activates one window after another. A deny tries nothing.
TEST(AuthenticationDialogTest, EscapeAndDenyAnswerAtOnceWhileAProgramActivatesWindows) {
    constexpr std::uint64_t newWindow = 0x4600007;
    enum class Moment { settling, otherShownActive, activatedAgainAndAgain };
    struct Case {
        const char* label;
        Moment moment;
        bool escape;  // else the cancel button
    };
    for (const Case& c : {Case{"Escape while it settles", Moment::settling, true},
                          Case{"Deny while it settles", Moment::settling, false},
                          Case{"Escape while the other window is shown active", Moment::otherShownActive, true},
                          Case{"Escape amid activations", Moment::activatedAgainAndAgain, true},
                          Case{"Deny amid activations", Moment::activatedAgainAndAgain, false}}) {
        SCOPED_TRACE(c.label);
        ReadyPrompt prompt;
        auto& [active, asked, keyboard, dialog, answers] = prompt;
        keyboard->personMoved = false;
        ASSERT_TRUE(prompt.ask());
        // The desktop says the prompt is the active window, as the person saw it come up.
        emit keyboard->activeWindowChanged();
        const int comings = c.moment == Moment::activatedAgainAndAgain ? 5 : 1;
        for (int coming = 0; coming < comings; ++coming) {
            active = newWindow;
            emit keyboard->activeWindowChanged();
            if (c.moment == Moment::otherShownActive) {
                active = newWindow;  // the window manager has yet to bring the prompt back
            } else {
                emit keyboard->activeWindowChanged();
            }
        }
        ASSERT_FALSE(dialog.takesAnswer());
        ulong stamp = keyboard->clock + 10;
        if (c.escape) {
            sendKey(&dialog, Qt::Key_Escape, QStringLiteral("\x1b"), ++stamp);
        } else {
            ASSERT_TRUE(dialog.cancelButton().isEnabled()) << "the cancel button was greyed";
            QTest::mouseClick(&dialog.cancelButton(), Qt::LeftButton);
        }
        EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{std::nullopt}));
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(keyboard->holder, 0U) << "the closed prompt kept the keyboard";
    }
}

// The application's end declines every conversation open at once, whoever waits on it: the
// dialog leaves the screen at once, letting go of the keyboard, with no event loop to run its
// close, and the asking thread has its answer (none) long before the prompt's limit; one begun
// after it is declined before any dialog shows.
TEST(AuthenticationDialogTest, TheApplicationsEndDeclinesAnOpenConversationAtOnce) {
    std::uint64_t active = 0;
    std::vector<std::uint64_t> asked;
    auto keyboard = std::make_shared<testing::FakeDesktopKeyboard>(active, asked);
    // A limit of its own far beyond the wait below, which a decline at once meets with room to
    // spare on a slow machine.
    Conversation c(std::chrono::seconds(90), "unlock activity", keyboard);
    auto result = c.ask();
    AuthenticationDialog* dialog = c.waitForQuestion();
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(keyboard->holder, dialog->winId());
    dialog->answerField().setText(QStringLiteral("half a pass"));
    c.conversation->declineAll();
    EXPECT_FALSE(dialog->isVisible()) << "the prompt stayed on the screen";
    EXPECT_EQ(keyboard->holder, 0U) << "the prompt kept the keyboard";
    EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the asking thread still waits for an answer";
    EXPECT_EQ(result.get(), std::nullopt);

    auto later = c.ask();
    EXPECT_EQ(later.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(later.get(), std::nullopt);
    QCoreApplication::processEvents();
    EXPECT_TRUE(noDialogShows());
}

// Left alone, the prompt is not ready for at least a second after it comes up: someone who
// did not see it come, typing on for the terminal, has that long to stop before a key counts
// (a command's last letters and its Return, a second at most). A lower bound only, which a
// slow machine lengthens and never breaks.
TEST(AuthenticationDialogTest, LeftAloneThePromptIsNotReadyForAtLeastASecond) {
    std::uint64_t active = 0;
    std::vector<std::uint64_t> asked;
    auto keyboard = std::make_shared<testing::FakeDesktopKeyboard>(active, asked);
    AuthenticationDialog dialog(QStringLiteral("release variables to zsh"), QStringLiteral("Deny"), nullptr, keyboard);
    QElapsedTimer shown;
    shown.start();
    dialog.show();
    dialog.ask(QStringLiteral("Password: "), AnswerVisibility::hidden);
    ASSERT_TRUE(pumpUntil([&shown = dialog] { return shown.takesAnswer(); }, 30000));
    EXPECT_GE(shown.elapsed(), 1000) << "ready too soon after it came up";
    dialog.reject();
}

TEST(AuthenticationDialogTest, AskedOnTheApplicationThreadItAnswersCancelInsteadOfWaitingForItself) {
    QObject context;
    AuthenticationCancellation cancellation;
    DialogAuthenticationConversation conversation(&context);
    conversation.begin(AuthenticationPrompt{"unlock activity", "Deny", cancellation});
    EXPECT_EQ(conversation.askSecret("Password: ", AnswerVisibility::hidden), std::nullopt);
    conversation.end();
}


// A screen reader finds a name on every control of the prompt in each of its states, and the
// answer field is a password field named by its question, never by what was typed.
TEST(AuthenticationDialogTest, EveryStateOfThePromptNamesItsControls) {
    struct Case {
        const char* state;
        std::function<void(AuthenticationDialog&)> reach;
        QString fieldName;  // empty: no field shown
    };
    const std::vector<Case> cases{
        {"waiting for the modules", [](AuthenticationDialog&) {}, {}},
        {"asking for the password",
         [](AuthenticationDialog& d) { d.ask(QStringLiteral("Password: "), AnswerVisibility::hidden); }, QStringLiteral("Password")},
        {"asking again after a refusal",
         [](AuthenticationDialog& d) {
             d.ask(QStringLiteral("Password: "), AnswerVisibility::hidden);
             d.showNotAccepted();
         },
         QStringLiteral("Password")},
        {"asking in the open after information",
         [](AuthenticationDialog& d) {
             d.showInfo(QStringLiteral("Touch the security key."));
             d.ask(QStringLiteral("PIN for the key:"), AnswerVisibility::shown);
         },
         QStringLiteral("PIN for the key")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        AuthenticationDialog dialog(QStringLiteral("add GLOBAL_API_TOKEN"), QStringLiteral("Deny"));
        dialog.show();
        c.reach(dialog);
        dialog.answerField().setText(QStringLiteral("typed-s3cret"));
        EXPECT_EQ(testing::unnamedControls(&dialog), std::vector<std::string>());
        if (c.fieldName.isEmpty()) continue;
        QAccessibleInterface* field = QAccessible::queryAccessibleInterface(&dialog.answerField());
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->role(), QAccessible::EditableText);
        EXPECT_EQ(field->text(QAccessible::Name), c.fieldName);
        EXPECT_EQ(field->state().passwordEdit, dialog.answerField().echoMode() == QLineEdit::Password);
        dialog.reject();
    }
}
}  // namespace
}  // namespace hushwarden
