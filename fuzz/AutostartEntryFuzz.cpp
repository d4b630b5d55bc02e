// Feeds arbitrary bytes to the reader of desktop entries and D-Bus service files (the
// autostart entry lives in the user's config folder, which other programs and the user
// edit) and to the Exec reader under both rules. The bytes, taken as a program path, must
// also survive the writer: whatever path is written reads back as exactly that path and
// its argument, through the whole file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/desktop/DesktopKeyFile.h"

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
    using Rules = DesktopKeyFile::ExecRules;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    if (const std::optional<DesktopKeyFile> file = DesktopKeyFile::parse(bytes)) {
        (void)file->boolean(DesktopKeyFile::desktopEntryGroup, "Hidden");
        (void)file->exec(DesktopKeyFile::desktopEntryGroup, Rules::desktopEntry);
        (void)file->exec(DesktopKeyFile::dbusServiceGroup, Rules::dbusService);
        // What was read writes out to a file that reads again.
        require(DesktopKeyFile::parse(file->text()).has_value());
    }
    (void)DesktopKeyFile::arguments(bytes, Rules::desktopEntry);
    (void)DesktopKeyFile::arguments(bytes, Rules::dbusService);

    if (!hasControlCharacter(bytes)) {
        for (const Rules rules : {Rules::desktopEntry, Rules::dbusService}) {
            const std::vector<std::string> written{std::string(bytes), "--launched-at-login"};
            require(DesktopKeyFile::arguments(DesktopKeyFile::commandLine(written, rules), rules) == written);
            // A file's values are UTF-8: other bytes are refused when read back.
            if (!DesktopKeyFile::isUtf8(bytes)) continue;
            DesktopKeyFile file;
            file.setString(DesktopKeyFile::desktopEntryGroup, "Name", bytes);
            file.setExec(DesktopKeyFile::desktopEntryGroup, written, rules);
            const std::optional<DesktopKeyFile> read = DesktopKeyFile::parse(file.text());
            require(read && read->exec(DesktopKeyFile::desktopEntryGroup, rules) == written);
            require(read->string(DesktopKeyFile::desktopEntryGroup, "Name") == bytes);
        }
    }
    return 0;
}
