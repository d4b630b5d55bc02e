/*
 * Maps each signing failure code to a fixed sentence and builds the exception from it, so the
 * message carries no path or system error number; callers that need to tell failures apart use
 * code().
 */
#include "platform/codesign/CodeSigningError.h"

#include <string>

namespace hushwarden {

const char* sentence(CodeSigningError::Code code) noexcept {
    using C = CodeSigningError::Code;
    switch (code) {
    case C::notAProgram: return "The file to sign is not a regular, non-empty file of a signable size.";
    case C::alreadySigned: return "The file is already signed.";
    case C::invalidIdentifier: return "The signing identifier is not valid.";
    case C::invalidKey: return "The signing key is not a P-256 private key.";
    case C::duplicateTeam: return "Two trust anchors have the same team identifier.";
    case C::unsafeBundle: return "The bundle holds a link, a special file, an unusable name or too many entries.";
    case C::ioFailure: return "A file could not be read or written while signing.";
    }
    // Reached only by a value outside the enumerators, as each of them returns above.
    return "Unexpected error.";
}

CodeSigningError::CodeSigningError(Code code) : FixedMessageError(std::string(sentence(code))), code_(code) {}

}  // namespace hushwarden
