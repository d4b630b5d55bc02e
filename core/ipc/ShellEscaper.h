#pragma once

#include <string_view>

#include "platform/base/SecretBytes.h"

namespace hushwarden {

// One variable as a POSIX shell statement: export NAME='value', every ' of the value
// written as '\''. Inside single quotes nothing but the closing quote means anything to
// zsh, so newlines, "$", backquotes, backslashes and UTF-8 come back as they were.
//
// No program prints this: the helper only ever writes the NUL-separated stream. It lives
// in its own file so the helper, which links this library, does not carry it.
class ShellEscaper final {
public:
    ShellEscaper() = delete;

    // The same rules as the stream: a name the full name rule refuses (zsh's own
    // parameters and the names it reads as code included) throws
    // HushwardenError(invalidEnvironmentName), a value holding a NUL throws
    // valueContainsNullByte. The statement is built in wiped memory, at its exact size.
    [[nodiscard]] static SecretBytes exportStatement(std::string_view name, const SecretBytes& value);
};

}  // namespace hushwarden
