// The dotenv parser reads files of any content from folders the user picks: every input
// must end in a list of assignments or a DotEnvImportError, never in a crash or another
// exception, and every accepted value must respect the parser's limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/folders/DotEnvImportError.h"
#include "app/folders/DotEnvParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using hushwarden::DotEnvParser;
    try {
        const auto variables = DotEnvParser::parse(std::span<const unsigned char>(data, size), ".env");
        if (variables.size() > DotEnvParser::maximumAssignments) std::abort();
        for (const auto& variable : variables) {
            if (variable.value.size() > DotEnvParser::maximumValueBytes) std::abort();
            for (const unsigned char byte : variable.value.expose()) {
                if (byte == 0) std::abort();
            }
        }
    } catch (const hushwarden::DotEnvImportError&) {
    }
    return 0;
}
