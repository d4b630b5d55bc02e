#pragma once

#include <exception>
#include <string>

namespace hushwarden {

// A text that is known at compile time. Error payloads take only these, so an error
// message can never carry a value, a path or bytes read from outside.
struct FixedText {
    consteval FixedText(const char* t) : text(t) {}
    const char* text;
};

// Base of every component's error type: a closed set of cases, each with one fixed
// sentence. Boundaries (main, connection threads, UI slots) may show what() as is.
class FixedMessageError : public std::exception {
public:
    [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }

protected:
    explicit FixedMessageError(std::string message) : message_(std::move(message)) {}

private:
    std::string message_;
};

}  // namespace hushwarden
