// Feeds arbitrary bytes to the reader of the autostart entry (a file in the user's config
// folder that other programs and the user edit) and to its Exec reader. The bytes, taken
// as a program path, must also survive the writer: whatever path execValue quotes reads
// back as exactly that path and the one argument.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/services/AutostartEntry.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool hasControlCharacter(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace hushwarden;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const AutostartEntry::Keys keys = AutostartEntry::parse(bytes);
    if (keys.exec) (void)AutostartEntry::parseExecValue(*keys.exec);
    (void)AutostartEntry::parseExecValue(bytes);

    if (!hasControlCharacter(bytes)) {
        const std::string value = AutostartEntry::execValue(bytes, "--launched-at-login");
        const auto arguments = AutostartEntry::parseExecValue(value);
        require(arguments && arguments->size() == 2 && (*arguments)[0] == bytes &&
                (*arguments)[1] == "--launched-at-login");
        const AutostartEntry::Keys written = AutostartEntry::parse(AutostartEntry::text(bytes, "--launched-at-login"));
        require(written.exec == value && !written.hidden && !written.switchedOff);
    }
    return 0;
}
