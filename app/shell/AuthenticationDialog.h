#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>

#include "platform/auth/AuthenticationConversation.h"
#include "platform/auth/DeviceOwnerAuthenticator.h"
#include "platform/desktop/DesktopKeyboard.h"

class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace hushwarden {

// The device owner's dialog: the reason, what the system's modules say (a security
// key asking for a touch, "Sorry, try again"), the question with its answer field, the
// cancel button and "OK". A refused answer leaves it open for another try, with a line
// that says so and an empty field. Every text is shown as plain text. Closing it by any means other
// than "OK" is a cancel.
// It holds the whole keyboard while it is shown, as the desktop's password prompts do: what the
// person types then reaches it alone, whichever window the desktop has focused (on X11, a grab of
// the keyboard). It lets go as it takes an answer, before the answer is checked, and as it
// closes, and takes it again for a refusal or a next question. Where it cannot have the keyboard
// (another program holds it, or the desktop does not give it), it says so in place of its hint,
// its field takes no typing, and it keeps asking, and asks again when the field is clicked: what
// was typed before it had the keyboard is never part of an answer.
// Each time it takes the keyboard it first settles: for a moment it takes no key at all (not
// Return, not Escape) and says that it is not ready, and every key meanwhile starts that moment
// again, so keys the person typed for the terminal or the window they were in go nowhere; then it
// says it is ready. A key the desktop stamped before the prompt held the keyboard, however long
// it waited in a queue, is dropped as well. An empty answer is never taken. When it dropped typed
// keys, the ready prompt says once that what was typed before was not used, so that a password
// typed too early is typed again rather than taken for entered.
// It takes typing only while the desktop shows it as the active window. Once it was, and the
// person goes to another window (a click on another terminal, a task bar's button), it lets the
// keyboard go there at once and says so, and takes it again, settling first, only when the person
// comes back to it (activates it, or clicks it): a line or a password typed for that other window
// is never an answer here. A window that comes up by itself, or that a program activates, is not
// the person's move: the prompt keeps the keyboard, drops what its field held, comes back to the
// front, settles, and says so, so that no key of the password reaches that window. The window
// manager's switch key, which the held keyboard keeps from the desktop, is never part of an
// answer. After either (a window switch the prompt did not follow), the field takes no key at all
// until the person clicks the prompt: what they type meanwhile is meant for the other window,
// however long after, and is never tried as a password. The prompt says so in one sentence.
// Escape and the cancel button answer at once whenever the person sees the prompt, settling or
// not, and whatever another program activates meanwhile: a deny tries nothing.
class AuthenticationDialog final : public QDialog {
    Q_OBJECT

public:
    // `keyboard`, when the desktop has one, is how the dialog takes the keyboard again.
    AuthenticationDialog(const QString& reason, const QString& cancelTitle, QWidget* parent = nullptr,
                         std::shared_ptr<DesktopKeyboard> keyboard = nullptr);

    // Asks the question; `answered` gets the typed bytes, or nothing for a cancel.
    void ask(const QString& question, AnswerVisibility visibility);
    void showInfo(const QString& message);
    void showError(const QString& message);
    // The last answer was refused and another question follows: says so, with an empty field.
    void showNotAccepted();
    // Waiting for the modules (a security key): no answer field.
    [[nodiscard]] bool isAsking() const noexcept { return asking_; }
    // What the person types reaches this prompt and no other window.
    [[nodiscard]] bool holdsKeyboard() const noexcept { return holdsKeyboard_; }
    // Asking, with the keyboard, settled, and shown as the active window: what is typed now is an
    // answer.
    [[nodiscard]] bool takesAnswer() const;
    // Its settling moment is over, and the desktop has said what time it ended.
    [[nodiscard]] bool isSettled() const noexcept { return settled_; }
    // How long the prompt settles after it takes the keyboard, and again after each key meanwhile.
    static constexpr int kSettleMilliseconds = 1200;

    [[nodiscard]] QLabel& reasonLabel() const noexcept { return *reason_; }
    [[nodiscard]] QLabel& hintLabel() const noexcept { return *hint_; }
    [[nodiscard]] QLabel& messageLabel() const noexcept { return *message_; }
    [[nodiscard]] QLabel& questionLabel() const noexcept { return *question_; }
    [[nodiscard]] QLineEdit& answerField() const noexcept { return *answer_; }
    [[nodiscard]] QPushButton& cancelButton() const noexcept { return *cancel_; }
    [[nodiscard]] QPushButton& okButton() const noexcept { return *ok_; }

    void setVisible(bool visible) override;

    // Why the prompt does not have the keyboard, said in place of its hint.
    enum class KeyboardLack { none, heldElsewhere, notGiven, notActive };
    [[nodiscard]] static QString hintText(KeyboardLack lack);
    // Said in place of the hint while the prompt settles.
    [[nodiscard]] static QString settlingText();
    // Said in place of the hint once it is ready, when keys were typed at it before: until the
    // person types again or answers.
    [[nodiscard]] static QString typedBeforeReadyText();
    // Why the field takes no key until the person clicks the prompt: a window switch it did not
    // follow.
    enum class HeldBack { none, windowCameUp, switchKey };
    // Said in place of the hint until then.
    [[nodiscard]] static QString heldBackText(HeldBack why);

signals:
    void answered(std::shared_ptr<std::optional<hushwarden::SecretBytes>> answer);
    // Took an answer, which is about to be checked, while it still holds the keyboard: whoever
    // lent it the keyboard hands it back from there, so that what is typed after the answer's
    // Return reaches them and not a prompt only waiting.
    void answerTaken();
    // About to leave the screen, however it closes, while it still holds the keyboard.
    void closing();
    // Dropped a key that typed something, typed before the prompt was ready for it: meant for
    // whatever the person was typing in as the prompt came up.
    void typedKeyDropped();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void submit();
    void clearAnswer();
    void fitContents();
    void cancelAnswer();
    // From now until an answer is taken or the prompt closes, every key is the prompt's.
    void wantKeyboard();
    // Asks for the keyboard, once; a refusal is asked again shortly, for as long as it is wanted.
    void takeKeyboard();
    void releaseKeyboard();
    // Stops every hold on the keyboard and the settling moment; whether it is still wanted is the caller's.
    void dropKeyboardHold();
    // The desktop's active window changed: the prompt became it, or the person went elsewhere.
    void followActiveWindow();
    // Whether the person sees this prompt as the active window (where there is no desktop
    // keyboard, holding the keyboard already means it is).
    [[nodiscard]] bool showsActive() const;
    // The hint, the field and "OK" as the keyboard and the question stand.
    void showKeyboardState();
    // Whether a key that reached one of the prompt's controls is no one's: typed while the prompt
    // settles, or before it held the keyboard.
    [[nodiscard]] bool dropsKey(const QEvent& event);
    [[nodiscard]] bool keyIsNoOnes(const QEvent& event);
    [[nodiscard]] static bool isSwitchKey(const QKeyEvent& event);
    void switchKeyPressed();
    // Whether an Escape that reached the prompt is the person's answer to it.
    [[nodiscard]] bool escapeAnswers() const;
    // The field takes no key until the person clicks the prompt; the click ends that.
    void holdBack(HeldBack why);
    void personCameBack();
    // The settling moment from its start; its end, once the desktop has said what time it is.
    void startSettling();
    void endSettling();
    void settled();

    std::shared_ptr<DesktopKeyboard> keyboard_;
    QLabel* reason_;
    QLabel* hint_;
    QLabel* message_;
    QLabel* question_;
    QLineEdit* answer_;
    QPushButton* cancel_;
    QPushButton* ok_;
    QTimer* keyboardRetry_;
    QTimer* settle_;
    // While the desktop is asked for its time at the end of the settling moment.
    QTimer* markWait_;
    int markPolls_ = 0;
    QElapsedTimer wanting_;
    bool asking_ = false;
    bool wantsKeyboard_ = false;
    bool holdsKeyboard_ = false;
    bool settled_ = false;
    // The desktop's active window as this prompt last followed it: whether it was this prompt,
    // whether it has been since the keyboard was wanted, and the one active as it was first
    // wanted (the window the prompt came up over, which it takes the keyboard from).
    bool shownActive_ = false;
    bool seenActive_ = false;
    std::optional<std::uint64_t> activeWhenWanted_;
    // The person went to another window while the prompt wanted the keyboard: it holds none, and
    // takes it again only once the person comes back.
    bool wentElsewhere_ = false;
    // A key with text was dropped while the prompt asked and was not ready for it.
    bool typedBeforeReady_ = false;
    HeldBack heldBack_ = HeldBack::none;
    KeyboardLack lack_ = KeyboardLack::none;
};

// The PAM conversation through that dialog. The authenticator calls it from its own
// thread; the dialog lives on the application's thread, so every call is posted there and
// askSecret waits for the answer. The request's cancellation (the application, or the
// authenticator's deadline) closes the dialog, and so does this side's own limit of 120
// seconds from begin(), whichever comes first. Never call it from the application's own
// thread: it would wait for itself, so it answers "cancel" there at once.
// A prompt for a program outside (a new shell) that took the keyboard from another program's
// window (its terminal) hands it back there as it takes the answer, through `keyboard` (the
// X11 desktop's by default; none elsewhere).
class DialogAuthenticationConversation final : public AuthenticationConversation {
public:
    explicit DialogAuthenticationConversation(
        QObject* context, std::chrono::milliseconds limit = DeviceOwnerAuthenticator::kPromptTimeout,
        std::shared_ptr<DesktopKeyboard> keyboard = x11DesktopKeyboard());
    ~DialogAuthenticationConversation() override;

    void begin(const AuthenticationPrompt& prompt) override;
    [[nodiscard]] std::optional<SecretBytes> askSecret(std::string_view question, AnswerVisibility visibility) override;
    void showInfo(std::string_view message) override;
    void showError(std::string_view message) override;
    void attemptNotAccepted() override;
    void end() noexcept override;

    // The dialog on screen, for tests and for focusing; null when none.
    [[nodiscard]] AuthenticationDialog* dialog() const;
    // The application ends: every conversation open, or begun from now on, ends at once as a
    // decline (nothing reaches the system's modules, so nothing is counted), and a dialog on
    // screen leaves it now, letting go of the keyboard, since no event loop will run its close.
    // Application's thread only.
    void declineAll();
    // Called on the application's thread each time a dialog is done with the keyboard, while it
    // still holds it: as it takes an answer, before the answer is checked, and just before it
    // leaves the screen. Whoever lent it the keyboard hands it back from there, before keys
    // typed meanwhile are lost to the dialog and before the window manager passes the keyboard
    // to a window of its own choosing. Set before the first prompt.
    void setDoneWithKeyboard(std::function<void()> done);

private:
    struct Exchange;

    // Runs `call` on the dialog, on the application's thread, if it is still there.
    void toDialog(std::function<void(AuthenticationDialog&)> call);

    QObject* context_;
    std::chrono::milliseconds limit_;
    std::shared_ptr<DesktopKeyboard> keyboard_;
    // Shared with the dialogs, which may outlive this conversation when the application quits.
    std::shared_ptr<std::function<void()>> doneWithKeyboard_ = std::make_shared<std::function<void()>>();
    std::shared_ptr<Exchange> exchange_;
    AuthenticationCancellation::Subscription subscription_;
    // Every exchange begun and not yet ended, for declineAll, which comes from another thread
    // than begin's.
    struct Open;
    std::shared_ptr<Open> open_;
};

}  // namespace hushwarden
