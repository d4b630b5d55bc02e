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
    bool used = false;            // the modules talked to the owner at least once
    bool ownerCancelled = false;
    bool answerRefused = false;   // an answer PAM would have silently cut short
    bool broken = false;          // the dialog threw, or a message we cannot serve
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

// PAM frees each answer with free(), so it must live in malloc'd memory, NUL-terminated.
// An answer with a NUL byte would reach the module cut short and test a different
// secret than the one typed; refuse it instead.
char* copyAnswerForPam(const SecretBytes& answer, ConversationState& state) {
    const auto bytes = answer.expose();
    if (bytes.size() >= PAM_MAX_RESP_SIZE || std::memchr(bytes.data(), 0, bytes.size()) != nullptr) {
        state.answerRefused = true;
        return nullptr;
    }
    auto* copy = static_cast<char*>(std::malloc(bytes.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    copy[bytes.size()] = '\0';
    return copy;
}

int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    auto& state = *static_cast<ConversationState*>(data);
    if (responses != nullptr) *responses = nullptr;
    if (count <= 0 || count > PAM_MAX_NUM_MSG || messages == nullptr) return PAM_CONV_ERR;
    // Once the owner or the application said no, no module gets another question in.
    if (state.ownerCancelled || state.answerRefused || state.broken || state.cancellation.isCancelled()) {
        return PAM_CONV_ERR;
    }
    // Some modules send informational messages without a place for answers.
    std::optional<ResponseArray> replies;
    if (responses != nullptr) replies.emplace(count);
    for (int i = 0; i < count; ++i) {
        const pam_message* message = messages[i];
        if (message == nullptr) return PAM_CONV_ERR;
        state.used = true;
        switch (message->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
        case PAM_PROMPT_ECHO_ON: {
            if (!replies) {
                state.broken = true;
                return PAM_CONV_ERR;
            }
            const auto visibility =
                message->msg_style == PAM_PROMPT_ECHO_ON ? AnswerVisibility::shown : AnswerVisibility::hidden;
            std::optional<SecretBytes> answer = state.conversation.askSecret(messageText(message), visibility);
            // An answer given after the request was withdrawn or timed out is not used.
            if (state.cancellation.isCancelled()) return PAM_CONV_ERR;
            if (!answer) {
                state.ownerCancelled = true;
                return PAM_CONV_ERR;
            }
            replies->replies[i].resp = copyAnswerForPam(*answer, state);
            if (replies->replies[i].resp == nullptr) return PAM_CONV_ERR;
            break;
        }
        case PAM_ERROR_MSG: state.conversation.showError(messageText(message)); break;
        case PAM_TEXT_INFO: state.conversation.showInfo(messageText(message)); break;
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
        if (!pam) pam.emplace(user, state);
        state.used = false;
        state.answerRefused = false;
        int accountResult = PAM_SUCCESS;
        bool sameUser = false;
        const int authResult = pam->authenticate();
        if (authResult == PAM_SUCCESS) {
            sameUser = pam->userIs(user);
            accountResult = pam->checkAccount();
        }
        // pam_end wipes what the modules kept of this attempt's answer.
        pam.reset();

        // The caller turns a cancel of the request into appCancel or systemCancel.
        if (prompt.cancellation.isCancelled()) return;
        if (state.ownerCancelled) fail(Code::userCancel);
        if (state.broken) fail(Code::notAvailable);
        const bool refusedAnswer =
            state.answerRefused || authResult == PAM_AUTH_ERR || authResult == PAM_CRED_INSUFFICIENT;
        // A stack that refuses without asking would refuse again: only an answer gets another try.
        if (refusedAnswer && state.used && attempt < kAttempts) {
            conversation_.attemptNotAccepted();
            continue;
        }
        if (state.answerRefused) fail(Code::authenticationFailed);
        if (authResult != PAM_SUCCESS) fail(codeForFailure(authResult));
        if (!sameUser) fail(Code::authenticationFailed);
        if (accountResult != PAM_SUCCESS) fail(codeForFailure(accountResult));
        // A stack that lets the user in without asking anything (pam_permit, pam_rootok) is not
        // device-owner authentication: every operation must show the owner a prompt.
        if (!state.used) fail(Code::notAvailable);
        return;
    }
}

}  // namespace hushwarden
