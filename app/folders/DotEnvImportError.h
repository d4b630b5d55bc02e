#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/model/EnvironmentVariableName.h"
#include "platform/base/FixedMessageError.h"

namespace hushwarden {

// Where a file holds a name the rule refuses, and why. Names are not secrets; the value of
// the line is never part of it, and the name only when it matches the syntax rule (text
// the grammar took for a name may be anything).
struct RefusedDotEnvName {
    std::string fileName;  // a supported file name: ".env" or ".env." and [A-Za-z0-9_-] parts
    std::size_t line = 0;  // from 1
    std::optional<std::string> name;
    NameReservation reason = NameReservation::none;  // none: the syntax rule refused it

    friend bool operator==(const RefusedDotEnvName&, const RefusedDotEnvName&) = default;
};

// The one error of the dotenv importer: its parser, its folder scan, its plan and its
// clean-up. Messages are fixed sentences that never name a value, so they can be shown to
// the user and recorded as they are; a refused name adds, after the sentence, the file,
// the line and the name, with why the rule refuses it, so the user can rename it.
class DotEnvImportError final : public FixedMessageError {
public:
    enum class Code {
        noSupportedFiles,
        directoryTooLarge,
        tooManySourceFiles,
        unsafeDirectory,
        unsafeSourceFile,
        sourceChanged,
        invalidEncoding,
        invalidSyntax,
        unsupportedVariableName,
        duplicateVariable,
        noVariables,
        tooManyVariables,
        selectorUnavailable,
        cleanupIncomplete,
    };

    explicit DotEnvImportError(Code code);
    // unsupportedVariableName, with where and why.
    explicit DotEnvImportError(RefusedDotEnvName refused);

    [[nodiscard]] Code code() const noexcept { return code_; }
    [[nodiscard]] const std::optional<RefusedDotEnvName>& refusedName() const noexcept { return refused_; }

private:
    Code code_;
    std::optional<RefusedDotEnvName> refused_;
};

// The line said after the sentence: "In .env, line 3: DEBUG: zsh or ...".
std::string refusedNameText(const RefusedDotEnvName& refused);

const char* sentence(DotEnvImportError::Code code) noexcept;

}  // namespace hushwarden
