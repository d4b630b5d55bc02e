// Feeds arbitrary bytes to the installer's readers of files in the user's home: the
// receipt, whose every refusal is the one invalidManagedInstallation and whose accepted
// form encodes and reads back to the same receipt, and the text rules of the zsh startup
// and environment files, which must simply answer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "app/installer/InstallationReceipt.h"
#include "app/installer/ShellIntegrationError.h"
#include "app/installer/ZshStartupText.h"

namespace {

using namespace hushwarden;
using namespace hushwarden::installer;

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)containsManagedBlock(text);
    (void)hasUnmanagedSourceLine(text);
    (void)assignsOtherZdotdir(text, "/home/u", "/home/u");
    (void)otherZdotdirAssignment(text, "/home/u", "/home/u", std::string("/home/u/.config"));

    Manifest manifest;
    try {
        manifest = decodeManifest(bytes);
    } catch (const ShellIntegrationError& error) {
        require(error.code() == ShellIntegrationError::Code::invalidManagedInstallation);
        return 0;
    }
    try {
        require(decodeManifest(encodeManifest(manifest)) == manifest);
    } catch (const ShellIntegrationError& error) {
        // Pretty printing can make a receipt longer than the cap.
        require(error.code() == ShellIntegrationError::Code::invalidBundledResource);
    }
    return 0;
}
