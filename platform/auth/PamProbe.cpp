// Test-only program: runs PamDeviceOwnerAuthenticator once or more inside its own process,
// where the PAM tests preload pam_wrapper with their own service folder, and prints what
// the conversation saw and how each call ended, one event per line.
//
//   hw_pam_probe [--reason R] [--cancel-title T] [--timeout-ms N] [--cancel-after-ms N]
//                [--repeat N] -- ACTION...
//
// --cancel-after-ms counts from the first question the dialog shows, not from the start:
// PAM may take longer than that to ask on a busy machine, and a withdrawal before the
// question is another case.
//
// An error with a sentence other than its code's usual one prints it on a "says" line.
//
// Each question of a module takes the next ACTION: answer=TEXT, long (an answer longer
// than PAM takes), cancel (the owner's cancel), wait (a dialog left open until the request
// is cancelled).

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/auth/PamDeviceOwnerAuthenticator.h"

namespace hushwarden {
namespace {

void emit(std::string_view kind, std::string_view text = {}) {
    std::string line(kind);
    if (!text.empty()) line.append(" ").append(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

const char* codeName(DeviceOwnerAuthenticationError::Code code) {
    using C = DeviceOwnerAuthenticationError::Code;
    switch (code) {
    case C::userCancel: return "userCancel";
    case C::systemCancel: return "systemCancel";
    case C::appCancel: return "appCancel";
    case C::authenticationFailed: return "authenticationFailed";
    case C::notAvailable: return "notAvailable";
    }
    return "?";
}

class ScriptedDialog final : public AuthenticationConversation {
public:
    explicit ScriptedDialog(std::deque<std::string> actions) : actions_(std::move(actions)) {}

    void begin(const AuthenticationPrompt& prompt) override {
        emit("begin", std::string(prompt.reason) + "|" + std::string(prompt.cancelTitle));
        closed_ = false;
        subscription_ = prompt.cancellation.subscribe([this] {
            std::lock_guard lock(mutex_);
            closed_ = true;
            wake_.notify_all();
        });
    }

    std::optional<SecretBytes> askSecret(std::string_view question, AnswerVisibility visibility) override {
        emit(visibility == AnswerVisibility::hidden ? "ask hidden" : "ask shown", question);
        {
            std::lock_guard lock(mutex_);
            asked_ = true;
            wake_.notify_all();
        }
        if (actions_.empty()) {
            emit("no-action-left");
            return std::nullopt;
        }
        const std::string action = actions_.front();
        actions_.pop_front();
        if (action.starts_with("answer=")) return SecretBytes::copyOf(std::string_view(action).substr(7));
        if (action == "long") return SecretBytes::copyOf(std::string(4096, 'x'));
        if (action == "wait") {
            std::unique_lock lock(mutex_);
            if (!wake_.wait_for(lock, std::chrono::seconds(20), [this] { return closed_; })) emit("wait-expired");
            else emit("closed");
        }
        return std::nullopt;
    }

    // False when no question came within the limit.
    bool waitForQuestion(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, limit, [this] { return asked_; });
    }

    void showInfo(std::string_view message) override { emit("info", message); }
    void showError(std::string_view message) override { emit("error", message); }
    void attemptNotAccepted() override { emit("not-accepted"); }
    void end() noexcept override {
        subscription_.reset();
        {
            // The next round's canceller waits for that round's own question.
            std::lock_guard lock(mutex_);
            asked_ = false;
        }
        emit("end");
    }

private:
    std::deque<std::string> actions_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool closed_ = false;
    bool asked_ = false;
    AuthenticationCancellation::Subscription subscription_;
};

int run(int argc, char** argv) {
    std::string reason = "test the probe";
    std::string cancelTitle = "Deny";
    long timeoutMs = 120000;
    long cancelAfterMs = -1;
    long repeat = 1;
    std::deque<std::string> actions;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--" ) {
            for (++i; i < argc; ++i) actions.emplace_back(argv[i]);
        } else if (arg == "--reason" && hasValue) {
            reason = argv[++i];
        } else if (arg == "--cancel-title" && hasValue) {
            cancelTitle = argv[++i];
        } else if (arg == "--timeout-ms" && hasValue) {
            timeoutMs = std::atol(argv[++i]);
        } else if (arg == "--cancel-after-ms" && hasValue) {
            cancelAfterMs = std::atol(argv[++i]);
        } else if (arg == "--repeat" && hasValue) {
            repeat = std::atol(argv[++i]);
        } else {
            std::fprintf(stderr, "hw_pam_probe: bad argument\n");
            return 2;
        }
    }

    ScriptedDialog dialog(std::move(actions));
    PamDeviceOwnerAuthenticator authenticator(dialog, std::chrono::milliseconds(timeoutMs));
    for (long round = 0; round < repeat; ++round) {
        AuthenticationRequest request;
        request.reason = reason;
        request.cancelTitle = cancelTitle;
        request.cancellation = std::make_shared<AuthenticationCancellation>();
        std::jthread canceller;
        if (cancelAfterMs >= 0) {
            canceller = std::jthread([&dialog, cancellation = request.cancellation, cancelAfterMs] {
                if (!dialog.waitForQuestion(std::chrono::seconds(60))) emit("no-question");
                std::this_thread::sleep_for(std::chrono::milliseconds(cancelAfterMs));
                cancellation->cancel(AuthenticationCancellation::Source::application);
            });
        }
        try {
            const AuthenticationContext context = authenticator.authenticate(request);
            emit("result", context.isValid() ? "context" : "invalid-context");
        } catch (const DeviceOwnerAuthenticationError& e) {
            emit("result", codeName(e.code()));
            // A sentence of its own (the account locked) is part of what the owner is told.
            if (std::string_view(e.what()) != sentence(e.code())) emit("says", e.what());
        }
    }
    return 0;
}

}  // namespace
}  // namespace hushwarden

int main(int argc, char** argv) try {
    return hushwarden::run(argc, argv);
} catch (const std::exception& e) {
    std::fprintf(stderr, "hw_pam_probe: %s\n", e.what());
    return 3;
}
