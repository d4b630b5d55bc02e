#include "platform/auth/PamDeviceOwnerAuthenticator.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <openssl/crypto.h>

namespace hushwarden {

namespace {

using Code = DeviceOwnerAuthenticationError::Code;

[[noreturn]] void fail(Code code) { throw DeviceOwnerAuthenticationError(code); }

// The account we authenticate is the one this process runs as, from the account
// database: the environment ($USER, $LOGNAME) is the caller's to set and proves nothing.
std::string currentUserName() {
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 1024;
    for (;;) {
        std::vector<char> buffer(size);
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && size < (std::size_t{1} << 20)) {
            size *= 2;
            continue;
        }
        if (rc != 0 || found == nullptr || entry.pw_name == nullptr || entry.pw_name[0] == '\0') fail(Code::notAvailable);
        return entry.pw_name;
    }
}

// What the conversation callback saw; PAM's own result alone cannot tell a cancel from a
// wrong password (a typical stack turns both into PAM_AUTH_ERR through pam_deny).
struct ConversationState {
    AuthenticationConversation& conversation;
    AuthenticationCancellation& cancellation;
    // The password the owner typed before the attempt began, for the stack's first question.
    std::optional<SecretBytes> password{};
    bool passwordTaken = false;   // a module asked, and was handed the password
    bool spoken = false;          // a module said something (a fingerprint reader's instructions)
    bool ownerCancelled = false;  // at a further question (a second factor)
    bool broken = false;          // the dialog threw, or a message we cannot serve
    // pam_faillock said during this attempt that the account is locked, and how long for
    // when it did ("(N minutes left to unlock)").
    bool lockSaid = false;
    std::optional<int> minutesLeftToUnlock{};
};

// Responses PAM has not taken yet: wiped and freed unless handed over.
struct ResponseArray {
    pam_response* replies = nullptr;
    int count = 0;

    ResponseArray(const ResponseArray&) = delete;
    ResponseArray& operator=(const ResponseArray&) = delete;
    explicit ResponseArray(int n) : count(n) {
        replies = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(n), sizeof(pam_response)));
        if (replies == nullptr) throw std::bad_alloc();
    }
    ~ResponseArray() {
        if (replies == nullptr) return;
        for (int i = 0; i < count; ++i) {
            if (replies[i].resp != nullptr) {
                OPENSSL_cleanse(replies[i].resp, std::strlen(replies[i].resp));
                std::free(replies[i].resp);
            }
        }
        std::free(replies);
    }
    pam_response* release() noexcept { return std::exchange(replies, nullptr); }
};

std::string_view messageText(const pam_message* message) noexcept {
    if (message == nullptr || message->msg == nullptr) return {};
    return {message->msg, ::strnlen(message->msg, PAM_MAX_MSG_SIZE)};
}

// An answer with a NUL byte would reach the module cut short and test a different
// secret than the one typed, and one longer than PAM takes is cut short too: neither is
// any account's password, so neither is handed to PAM at all.
bool pamTakes(const SecretBytes& answer) noexcept {
    const auto bytes = answer.expose();
    return bytes.size() < PAM_MAX_RESP_SIZE && std::memchr(bytes.data(), 0, bytes.size()) == nullptr;
}

// PAM frees each answer with free(), so it must live in malloc'd memory, NUL-terminated.
char* copyAnswerForPam(const SecretBytes& answer) {
    const auto bytes = answer.expose();
    auto* copy = static_cast<char*>(std::malloc(bytes.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    copy[bytes.size()] = '\0';
    return copy;
}

// pam_faillock says that the account is locked, before or whatever the password, with "The
// account is locked due to 3 failed logins." and how long it stays locked with "(10 minutes
// left to unlock)" (or "minute"). Only its untranslated words are read; in another language
// a lock that refused before the password was asked for is still said, without its time.
bool saysLocked(std::string_view message) noexcept { return message.starts_with("The account is locked due to "); }

std::optional<int> minutesLeftToUnlock(std::string_view message) noexcept {
    if (!message.starts_with('(') || message.find(" left to unlock)") == std::string_view::npos) return std::nullopt;
    std::size_t at = 1;
    int minutes = 0;
    while (at < message.size() && message[at] >= '0' && message[at] <= '9' && minutes < 1000000) {
        minutes = minutes * 10 + (message[at] - '0');
        ++at;
    }
    if (at == 1 || !message.substr(at).starts_with(" minute")) return std::nullopt;
    return minutes;
}

int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    auto& state = *static_cast<ConversationState*>(data);
    if (responses != nullptr) *responses = nullptr;
    if (count <= 0 || count > PAM_MAX_NUM_MSG || messages == nullptr) return PAM_CONV_ERR;
    // Once the owner or the application said no, no module gets another question in.
    if (state.ownerCancelled || state.broken || state.cancellation.isCancelled()) return PAM_CONV_ERR;
    // Some modules send informational messages without a place for answers.
    std::optional<ResponseArray> replies;
    if (responses != nullptr) replies.emplace(count);
    for (int i = 0; i < count; ++i) {
        const pam_message* message = messages[i];
        if (message == nullptr) return PAM_CONV_ERR;
        switch (message->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
        case PAM_PROMPT_ECHO_ON: {
            if (!replies) {
                state.broken = true;
                return PAM_CONV_ERR;
            }
            // The stack's first question takes the password typed before the attempt began.
            if (!state.passwordTaken && state.password) {
                state.passwordTaken = true;
                replies->replies[i].resp = copyAnswerForPam(*state.password);
                state.password.reset();
                break;
            }
            // A further question (a one-time code, a security key's PIN) is shown as the module
            // asks it, in the same dialog. Declining it ends an attempt PAM has already begun.
            const auto visibility =
                message->msg_style == PAM_PROMPT_ECHO_ON ? AnswerVisibility::shown : AnswerVisibility::hidden;
            std::optional<SecretBytes> answer = state.conversation.askSecret(messageText(message), visibility);
            // An answer given after the request was withdrawn or timed out is not used.
            if (state.cancellation.isCancelled()) return PAM_CONV_ERR;
            if (!answer) {
                state.ownerCancelled = true;
                return PAM_CONV_ERR;
            }
            // The module would check something other than what was typed: a wrong answer.
            if (!pamTakes(*answer)) return PAM_CONV_ERR;
            replies->replies[i].resp = copyAnswerForPam(*answer);
            break;
        }
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO: {
            const std::string_view text = messageText(message);
            state.spoken = true;
            if (const auto minutes = minutesLeftToUnlock(text)) {
                state.minutesLeftToUnlock = minutes;
                state.lockSaid = true;
            }
            if (saysLocked(text)) state.lockSaid = true;
            if (message->msg_style == PAM_ERROR_MSG) state.conversation.showError(text);
            else state.conversation.showInfo(text);
            break;
        }
        default:
            // Binary prompts belong to protocols this dialog does not speak.
            state.broken = true;
            return PAM_CONV_ERR;
        }
    }
    if (replies) *responses = replies->release();
    return PAM_SUCCESS;
}

// The C boundary: nothing may unwind into libpam.
int conversationCallback(int count, const pam_message** messages, pam_response** responses, void* data) noexcept {
    try {
        return converse(count, messages, responses, data);
    } catch (...) {
        static_cast<ConversationState*>(data)->broken = true;
        return PAM_CONV_ERR;
    }
}

class PamTransaction {
public:
    PamTransaction(const std::string& user, ConversationState& state) : conv_{conversationCallback, &state} {
        const int rc = ::pam_start(PamDeviceOwnerAuthenticator::kServiceName, user.c_str(), &conv_, &handle_);
        if (rc != PAM_SUCCESS) {
            handle_ = nullptr;
            fail(Code::notAvailable);
        }
    }
    PamTransaction(const PamTransaction&) = delete;
    PamTransaction& operator=(const PamTransaction&) = delete;
    ~PamTransaction() { ::pam_end(handle_, status_); }

    // Empty passwords never count as an authentication: a prompt that accepts nothing
    // typed is no prompt.
    int authenticate() { return status_ = ::pam_authenticate(handle_, PAM_DISALLOW_NULL_AUTHTOK); }
    int checkAccount() { return status_ = ::pam_acct_mgmt(handle_, PAM_DISALLOW_NULL_AUTHTOK); }

    // A module may rewrite PAM_USER (a mapping module); success then speaks for someone else.
    [[nodiscard]] bool userIs(const std::string& user) const {
        const void* item = nullptr;
        if (::pam_get_item(handle_, PAM_USER, &item) != PAM_SUCCESS || item == nullptr) return false;
        return user == static_cast<const char*>(item);
    }

private:
    pam_conv conv_;
    pam_handle_t* handle_ = nullptr;
    int status_ = PAM_SUCCESS;
};

Code codeForFailure(int pamResult) noexcept {
    switch (pamResult) {
    case PAM_AUTH_ERR:
    case PAM_CRED_INSUFFICIENT:
    case PAM_USER_UNKNOWN:
    case PAM_MAXTRIES:
    case PAM_PERM_DENIED:
    case PAM_ACCT_EXPIRED:
    case PAM_NEW_AUTHTOK_REQD:   // we never change passwords; the owner renews it first
    case PAM_AUTHTOK_EXPIRED:
        return Code::authenticationFailed;
    default:
        // PAM_AUTHINFO_UNAVAIL, PAM_SYSTEM_ERR, PAM_BUF_ERR, PAM_SERVICE_ERR, PAM_MODULE_UNKNOWN,
        // PAM_CONV_ERR and PAM_ABORT without a cancel of ours, and anything newer.
        return Code::notAvailable;
    }
}

// Cancels the request with the system as source when the owner has not finished in
// time. The dialog hears it through its subscription and closes, which ends the
// conversation and so the PAM call.
class PromptDeadline {
public:
    PromptDeadline(AuthenticationCancellation& cancellation, std::chrono::milliseconds timeout)
        : thread_([this, &cancellation, deadline = std::chrono::steady_clock::now() + timeout](std::stop_token stop) {
              std::unique_lock lock(mutex_);
              wake_.wait_until(lock, stop, deadline, [] { return false; });
              if (!stop.stop_requested()) cancellation.cancel(AuthenticationCancellation::Source::system);
          }) {}

private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;   // last: stopped and joined before the fields it uses go
};

// Calls end() on every way out once begin() returned.
class ConversationScope {
public:
    ConversationScope(AuthenticationConversation& conversation, const AuthenticationPrompt& prompt)
        : conversation_(conversation) {
        conversation_.begin(prompt);
    }
    ConversationScope(const ConversationScope&) = delete;
    ConversationScope& operator=(const ConversationScope&) = delete;
    ~ConversationScope() { conversation_.end(); }

private:
    AuthenticationConversation& conversation_;
};

}  // namespace

PamDeviceOwnerAuthenticator::PamDeviceOwnerAuthenticator(AuthenticationConversation& conversation,
                                                         std::chrono::milliseconds timeout)
    : conversation_(conversation), timeout_(timeout) {}

void PamDeviceOwnerAuthenticator::evaluate(const AuthenticationPrompt& prompt) {
    const std::string user = currentUserName();
    ConversationState state{conversation_, prompt.cancellation};

    // The first transaction starts before the dialog opens, so a system without a usable PAM
    // service says so without flashing a prompt.
    std::optional<PamTransaction> pam(std::in_place, user, state);
    std::optional<ConversationScope> dialog;
    try {
        dialog.emplace(conversation_, prompt);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        fail(Code::notAvailable);
    }
    PromptDeadline deadline(prompt.cancellation, timeout_);

    for (int attempt = 1;; ++attempt) {
        // The password is asked before PAM is: a prompt declined, closed, withdrawn or left
        // unanswered never reaches the stack, so a module that counts failed logins
        // (pam_faillock) counts none of them. Only a submitted password starts an attempt.
        state.password = conversation_.askSecret(kPasswordQuestion, AnswerVisibility::hidden);
        // The caller turns a cancel of the request into appCancel or systemCancel.
        if (prompt.cancellation.isCancelled()) return;
        if (!state.password) fail(Code::userCancel);
        if (!pamTakes(*state.password)) {
            state.password.reset();
            if (attempt < kAttempts) {
                conversation_.attemptNotAccepted();
                continue;
            }
            fail(Code::authenticationFailed);
        }

        if (!pam) pam.emplace(user, state);
        state.passwordTaken = false;
        state.spoken = false;
        state.minutesLeftToUnlock.reset();
        state.lockSaid = false;
        int accountResult = PAM_SUCCESS;
        bool sameUser = false;
        const int authResult = pam->authenticate();
        if (authResult == PAM_SUCCESS) {
            sameUser = pam->userIs(user);
            accountResult = pam->checkAccount();
        }
        // pam_end wipes what the modules kept of this attempt's answer; ours goes with it.
        pam.reset();
        state.password.reset();

        if (prompt.cancellation.isCancelled()) return;
        if (state.ownerCancelled) fail(Code::userCancel);
        if (state.broken) fail(Code::notAvailable);
        const bool refused = authResult == PAM_AUTH_ERR || authResult == PAM_CRED_INSUFFICIENT ||
                             authResult == PAM_MAXTRIES || authResult == PAM_PERM_DENIED;
        // Refused before any module looked at the password (pam_faillock's preauth, requisite),
        // or refused while pam_faillock said the account is locked (its preauth only required,
        // the password asked all the same): the account is locked after too many failed logins,
        // and another password would be refused the same way.
        if (refused && (!state.passwordTaken || state.lockSaid)) {
            throw DeviceOwnerAuthenticationError::accountLocked(state.minutesLeftToUnlock);
        }
        // A stack that refuses without asking would refuse again: only an answer gets another try.
        if (refused && authResult != PAM_MAXTRIES && authResult != PAM_PERM_DENIED && attempt < kAttempts) {
            conversation_.attemptNotAccepted();
            continue;
        }
        if (authResult != PAM_SUCCESS) fail(codeForFailure(authResult));
        if (!sameUser) fail(Code::authenticationFailed);
        if (accountResult != PAM_SUCCESS) fail(codeForFailure(accountResult));
        // A stack that lets the user in without a word (pam_permit, pam_rootok) is not
        // device-owner authentication: every operation must have the owner do something. One
        // that spoke and took no password (a fingerprint reader) had the owner's finger.
        if (!state.passwordTaken && !state.spoken) fail(Code::notAvailable);
        return;
    }
}

}  // namespace hushwarden
