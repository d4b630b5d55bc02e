#pragma once

#include "platform/base/FixedMessageError.h"

namespace hushwarden {

// The one error of the dotenv importer: its parser, its folder scan, its plan and its
// clean-up. Messages are fixed sentences that never name a file, a line or a value, so
// they can be shown to the user and recorded as they are.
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

    [[nodiscard]] Code code() const noexcept { return code_; }

private:
    Code code_;
};

const char* sentence(DotEnvImportError::Code code) noexcept;

}  // namespace hushwarden
