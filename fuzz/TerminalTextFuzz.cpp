// Feeds arbitrary bytes to the escaping of text for the terminal. Whatever comes out
// holds no control byte (C0, DEL), no C1 control and no bidirectional override or
// isolate, whatever went in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/client/TerminalText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string out = hushwarden::terminalSafeText(std::string_view(reinterpret_cast<const char*>(data), size));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto byte = static_cast<unsigned char>(out[i]);
        if (byte < 0x20 || byte == 0x7f) std::abort();
        // C1 controls are U+0080..U+009F: C2 80..C2 9F in UTF-8.
        if (byte == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) <= 0x9F) std::abort();
        // U+202A..U+202E and U+2066..U+2069: E2 80 AA..AE, E2 81 A6..A9.
        if (byte == 0xE2 && i + 2 < out.size()) {
            const auto b1 = static_cast<unsigned char>(out[i + 1]);
            const auto b2 = static_cast<unsigned char>(out[i + 2]);
            if ((b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) std::abort();
        }
    }
    return 0;
}
