#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/auth/AuthenticationCancellation.h"
#include "platform/base/SecretBytes.h"

namespace hushwarden {

// Whom a prompt serves: the person at one of the application's own windows, or a program
// outside the application that asked it for something (a new shell's release, a change the
// command-line tool asked for). The dialog of the second kind belongs to none of the
// application's windows: it raises none of them, and when it closes the keyboard goes back
// to wherever it was before (the terminal).
enum class PromptRequester { application, outsideProgram };

// Marks every authentication asked on this thread while it lives as asked for a program
// outside the application. An operation asks on the thread that runs it, so whoever runs
// an operation for such a program holds one around it. Nests; one thread's mark is no
// other thread's.
// What a prompt asked for a program outside shares with whoever asked it for that program.
struct OutsidePromptLink {
    // Cancelled when the program has gone (a shell whose terminal was closed): the prompt is
    // withdrawn. Serves the one authentication asked under the link.
    std::shared_ptr<AuthenticationCancellation> withdrawal = std::make_shared<AuthenticationCancellation>();
    // Set by the prompt when it dropped a key that typed something, typed before it was ready
    // for it: keys typed for the program's terminal as the prompt took the keyboard.
    std::shared_ptr<std::atomic<bool>> typedKeysDropped = std::make_shared<std::atomic<bool>>(false);
};

class OutsideProgramRequest {
public:
    OutsideProgramRequest() noexcept;
    // The same, linked: an authentication asked under it without a cancellation of its own
    // is withdrawn through the link, and its prompt reports there the keys it dropped.
    explicit OutsideProgramRequest(OutsidePromptLink link) noexcept;
    ~OutsideProgramRequest();
    OutsideProgramRequest(const OutsideProgramRequest&) = delete;
    OutsideProgramRequest& operator=(const OutsideProgramRequest&) = delete;

    // Whether one is held on the calling thread.
    [[nodiscard]] static bool isHeld() noexcept;
    // The link of the innermost one held on the calling thread, if it has one.
    [[nodiscard]] static const OutsidePromptLink* link() noexcept;

private:
    bool wasHeld_;
    const OutsidePromptLink* outerLink_;
    std::optional<OutsidePromptLink> link_;
};

// What the owner is shown for one authentication request.
struct AuthenticationPrompt {
    std::string_view reason;        // sentence fragment naming the operation, shown as plain text
    std::string_view cancelTitle;   // the cancel button, "Deny" unless the caller chose another
    // Cancelled by the application or at the time-out; the dialog subscribes to close itself.
    AuthenticationCancellation& cancellation;
    PromptRequester requester = PromptRequester::application;
    // Set when the dialog drops a key that typed something before it was ready; may be null.
    std::shared_ptr<std::atomic<bool>> typedKeysDropped = nullptr;
};

// Whether the owner's answer may be shown while typed (a user name or a one-time code)
// or must stay hidden (a password).
enum class AnswerVisibility { hidden, shown };

// The owner's side of device-owner authentication: the application's modal dialog.
// The authenticator calls begin() once, then any number of the exchanges in the order
// the system's authentication modules ask (over one or more attempts), then end(). All
// calls come from the authenticating thread; the dialog marshals them to its own thread.
// Message texts come from the system's modules: show them as plain text, never as markup.
class AuthenticationConversation {
public:
    virtual ~AuthenticationConversation() = default;

    // Shows the dialog with the reason and the cancel button.
    virtual void begin(const AuthenticationPrompt& prompt) = 0;
    // Asks for a secret and waits for it. nullopt means the owner chose cancel, or the
    // dialog closed because the request was cancelled.
    [[nodiscard]] virtual std::optional<SecretBytes> askSecret(std::string_view question,
                                                               AnswerVisibility visibility) = 0;
    // What to do next, for example "Please touch the device.".
    virtual void showInfo(std::string_view message) = 0;
    // Why the last attempt did not work, for example "Sorry, try again".
    virtual void showError(std::string_view message) = 0;
    // The system refused the last answer and the next question is another try: say so,
    // with an empty field. Comes between two attempts, never after the last one.
    virtual void attemptNotAccepted() = 0;
    // Closes the dialog; called on every way out, after begin() returned.
    virtual void end() noexcept = 0;
};

}  // namespace hushwarden
