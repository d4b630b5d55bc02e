#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

namespace hushwarden::testing {

// The code of the Error that `action` throws, or nothing when it returns normally. Any
// other exception escapes, so the test fails loudly on an unexpected error type. For
// checks where "nothing thrown" is itself an answer worth comparing.
template <class Error, class Action>
std::optional<typename Error::Code> thrownCode(Action&& action) {
    try {
        std::forward<Action>(action)();
    } catch (const Error& error) {
        return error.code();
    }
    return std::nullopt;
}

// The code of the Error that `action` must throw: the test fails (and nothing is returned)
// when it returns normally or throws anything else. For checks where an error is required.
template <class Error, class Action>
std::optional<typename Error::Code> requireThrownCode(Action&& action) {
    try {
        std::forward<Action>(action)();
    } catch (const Error& error) {
        return error.code();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected exception: " << error.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "no error thrown";
    return std::nullopt;
}

}  // namespace hushwarden::testing
