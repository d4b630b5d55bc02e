/*
 * Builds the statement in two passes: the first refuses bad input and counts the quotes, the
 * second copies into a buffer of the size that count gives. The writes go through a bare pointer
 * with no bounds check, so the size sum and the writes must change together.
 */
#include "core/ipc/ShellEscaper.h"

#include <algorithm>
#include <cstring>

#include "core/model/EnvironmentVariableName.h"
#include "core/model/HushwardenError.h"

namespace hushwarden {

SecretBytes ShellEscaper::exportStatement(std::string_view name, const SecretBytes& value) {
    if (!EnvironmentVariableName::isValid(name)) throw HushwardenError(HushwardenError::Code::invalidEnvironmentName);
    const auto bytes = value.expose();
    if (std::find(bytes.begin(), bytes.end(), 0) != bytes.end()) {
        throw HushwardenError(HushwardenError::Code::valueContainsNullByte);
    }

    constexpr std::string_view prefix = "export ";
    constexpr std::string_view quotedQuote = "'\\''";
    const auto quotes = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\''));
    // Each quote grows from one byte to four, hence the 3 added per quote. For IT and it's: 7 + 2
    // + 2 + 4 + 3 + 1 = 19 bytes.
    SecretBytes statement(prefix.size() + name.size() + 2 + bytes.size() + quotes * (quotedQuote.size() - 1) + 1);
    unsigned char* out = statement.mutableBytes().data();
    const auto put = [&out](std::string_view text) {
        std::memcpy(out, text.data(), text.size());
        out += text.size();
    };
    put(prefix);
    put(name);
    put("='");
    for (const unsigned char byte : bytes) {
        if (byte == '\'') {
            put(quotedQuote);
        } else {
            *out++ = byte;
        }
    }
    *out = '\'';
    return statement;
}

}  // namespace hushwarden
