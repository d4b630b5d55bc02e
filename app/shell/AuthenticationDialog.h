#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QDialog>
#include <QPointer>

#include "platform/auth/AuthenticationConversation.h"
#include "platform/auth/DeviceOwnerAuthenticator.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace hushwarden {

// The device owner's dialog: the reason, what the system's modules say (a security
// key asking for a touch, "Sorry, try again"), the question with its answer field, the
// cancel button and "OK". A refused answer leaves it open for another try, with a line
// that says so and an empty field. Every text is shown as plain text. Closing it by any means other
// than "OK" is a cancel.
class AuthenticationDialog final : public QDialog {
    Q_OBJECT

public:
    AuthenticationDialog(const QString& reason, const QString& cancelTitle, QWidget* parent = nullptr);

    // Asks the question; `answered` gets the typed bytes, or nothing for a cancel.
    void ask(const QString& question, AnswerVisibility visibility);
    void showInfo(const QString& message);
    void showError(const QString& message);
    // The last answer was refused and another question follows: says so, with an empty field.
    void showNotAccepted();
    // Waiting for the modules (a security key): no answer field.
    [[nodiscard]] bool isAsking() const noexcept { return asking_; }

    [[nodiscard]] QLabel& reasonLabel() const noexcept { return *reason_; }
    [[nodiscard]] QLabel& messageLabel() const noexcept { return *message_; }
    [[nodiscard]] QLabel& questionLabel() const noexcept { return *question_; }
    [[nodiscard]] QLineEdit& answerField() const noexcept { return *answer_; }
    [[nodiscard]] QPushButton& cancelButton() const noexcept { return *cancel_; }
    [[nodiscard]] QPushButton& okButton() const noexcept { return *ok_; }

    void setVisible(bool visible) override;

signals:
    void answered(std::shared_ptr<std::optional<hushwarden::SecretBytes>> answer);
    // About to leave the screen, however it closes, while it still holds the keyboard.
    void closing();

private:
    void submit();
    void clearAnswer();
    void fitContents();
    void cancelAnswer();

    QLabel* reason_;
    QLabel* message_;
    QLabel* question_;
    QLineEdit* answer_;
    QPushButton* cancel_;
    QPushButton* ok_;
    bool asking_ = false;
};

// The PAM conversation through that dialog. The authenticator calls it from its own
// thread; the dialog lives on the application's thread, so every call is posted there and
// askSecret waits for the answer. The request's cancellation (the application, or the
// authenticator's deadline) closes the dialog, and so does this side's own limit of 120
// seconds from begin(), whichever comes first. Never call it from the application's own
// thread: it would wait for itself, so it answers "cancel" there at once.
class DialogAuthenticationConversation final : public AuthenticationConversation {
public:
    explicit DialogAuthenticationConversation(
        QObject* context, std::chrono::milliseconds limit = DeviceOwnerAuthenticator::kPromptTimeout);
    ~DialogAuthenticationConversation() override;

    void begin(const AuthenticationPrompt& prompt) override;
    [[nodiscard]] std::optional<SecretBytes> askSecret(std::string_view question, AnswerVisibility visibility) override;
    void showInfo(std::string_view message) override;
    void showError(std::string_view message) override;
    void attemptNotAccepted() override;
    void end() noexcept override;

    // The dialog on screen, for tests and for focusing; null when none.
    [[nodiscard]] AuthenticationDialog* dialog() const;
    // Called on the application's thread just before each dialog leaves the screen, while it
    // still holds the keyboard: whoever lent it the keyboard hands it back from there, before
    // the window manager passes it to a window of its own choosing. Set before the first prompt.
    void setPromptClosing(std::function<void()> closing);

private:
    struct Exchange;

    // Runs `call` on the dialog, on the application's thread, if it is still there.
    void toDialog(std::function<void(AuthenticationDialog&)> call);

    QObject* context_;
    std::chrono::milliseconds limit_;
    // Shared with the dialogs, which may outlive this conversation when the application quits.
    std::shared_ptr<std::function<void()>> closing_ = std::make_shared<std::function<void()>>();
    std::shared_ptr<Exchange> exchange_;
    AuthenticationCancellation::Subscription subscription_;
};

}  // namespace hushwarden
