#pragma once

#include "platform/base/FixedMessageError.h"

namespace hushwarden {

// Failures of signing, sealing and the trust-anchor set. Verification never throws: a
// program or bundle that does not verify simply has no identity.
class CodeSigningError final : public FixedMessageError {
public:
    enum class Code {
        notAProgram,        // not a regular file, empty, or too large to sign
        alreadySigned,      // the file already ends in a signature block
        invalidIdentifier,  // the signing identifier breaks the identifier rule
        invalidKey,         // a key file that is not one P-256 private key
        duplicateTeam,      // two trust anchors share one team identifier
        unsafeBundle,       // a link, a special file, a bad name or too many entries in a bundle
        ioFailure,          // any other failed system call
    };

    explicit CodeSigningError(Code code);

    [[nodiscard]] Code code() const noexcept { return code_; }

private:
    Code code_;
};

const char* sentence(CodeSigningError::Code code) noexcept;

}  // namespace hushwarden
