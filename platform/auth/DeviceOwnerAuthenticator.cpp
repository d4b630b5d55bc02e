#include "platform/auth/DeviceOwnerAuthenticator.h"

#include <atomic>

namespace hushwarden {

namespace {

void throwIfCancelled(const AuthenticationCancellation& cancellation) {
    const auto source = cancellation.source();
    if (!source) return;
    switch (*source) {
    case AuthenticationCancellation::Source::application:
        throw DeviceOwnerAuthenticationError(DeviceOwnerAuthenticationError::Code::appCancel);
    case AuthenticationCancellation::Source::system:
        // The system cancels one thing: a prompt left unanswered until its limit.
        throw DeviceOwnerAuthenticationError::promptTimedOut();
    }
}

thread_local bool outsideProgramRequestHeld = false;
thread_local const OutsidePromptLink* outsideProgramLink = nullptr;

std::uint64_t nextContextId() noexcept {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

OutsideProgramRequest::OutsideProgramRequest() noexcept
    : wasHeld_(outsideProgramRequestHeld), outerLink_(outsideProgramLink) {
    outsideProgramRequestHeld = true;
}

OutsideProgramRequest::OutsideProgramRequest(OutsidePromptLink link) noexcept : OutsideProgramRequest() {
    link_.emplace(std::move(link));
    outsideProgramLink = &*link_;
}

OutsideProgramRequest::~OutsideProgramRequest() {
    outsideProgramRequestHeld = wasHeld_;
    outsideProgramLink = outerLink_;
}

bool OutsideProgramRequest::isHeld() noexcept { return outsideProgramRequestHeld; }

const OutsidePromptLink* OutsideProgramRequest::link() noexcept { return outsideProgramLink; }

AuthenticationContext DeviceOwnerAuthenticator::authenticate(const AuthenticationRequest& request) {
    const OutsidePromptLink* link = OutsideProgramRequest::link();
    std::shared_ptr<AuthenticationCancellation> cancellation = request.cancellation;
    if (cancellation == nullptr && link != nullptr) cancellation = link->withdrawal;
    if (cancellation == nullptr) cancellation = std::make_shared<AuthenticationCancellation>();
    // A request withdrawn before it started never shows a prompt.
    throwIfCancelled(*cancellation);
    const AuthenticationPrompt prompt{
        request.reason, request.cancelTitle, *cancellation,
        OutsideProgramRequest::isHeld() ? PromptRequester::outsideProgram : PromptRequester::application,
        link != nullptr ? link->typedKeysDropped : nullptr};
    try {
        evaluate(prompt);
    } catch (...) {
        // A dialog closed by a cancel looks like the owner's cancel to the modules; the
        // cancel's own source is the true reason.
        throwIfCancelled(*cancellation);
        throw;
    }
    // An answer that raced a cancel does not count: the caller has moved on.
    throwIfCancelled(*cancellation);
    return AuthenticationContext(nextContextId(), std::move(cancellation));
}

AuthenticationContext DeviceOwnerAuthenticator::authenticate(std::string_view reason) {
    AuthenticationRequest request;
    request.reason = std::string(reason);
    return authenticate(request);
}

}  // namespace hushwarden
