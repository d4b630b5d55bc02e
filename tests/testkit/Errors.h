#pragma once

#include <optional>
#include <utility>

namespace hushwarden::testing {

// The code of the Error that `action` throws, or nothing when it returns normally. Any
// other exception escapes, so the test fails loudly on an unexpected error type.
template <class Error, class Action>
std::optional<typename Error::Code> thrownCode(Action&& action) {
    try {
        std::forward<Action>(action)();
    } catch (const Error& error) {
        return error.code();
    }
    return std::nullopt;
}

}  // namespace hushwarden::testing
