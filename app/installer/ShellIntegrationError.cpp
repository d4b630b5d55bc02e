#include "app/installer/ShellIntegrationError.h"

#include "core/model/Unicode.h"

namespace hushwarden {

namespace {

using Code = ShellIntegrationError::Code;

constexpr const char* kPathPrefix = "Shell integration stopped because ";

// The ending that follows the path (it begins with its own space); null for a case
// without a path.
const char* pathSuffix(Code code) noexcept {
    switch (code) {
    case Code::unsafeDirectory:
        return " is not owned privately by this user.";
    case Code::unsafeFile:
        return " is not a safe regular file.";
    case Code::fileChanged:
        return " changed while it was being updated.";
    case Code::fileChangedBeforeWrite:
        return " changed before it could be updated.";
    case Code::fileChangedAfterWrite:
        return " changed after the managed block was written. The original file was restored.";
    case Code::pathReplacedAfterWrite:
        return " was replaced after the managed block was written. Hushwarden restored the file it opened and left "
               "the replacement at that path unchanged. Review the current file before retrying.";
    case Code::startupFileNotRead:
        return " sets ZDOTDIR, so zsh does not read the startup file that would load Hushwarden. Add the managed "
               "block to the .zshrc in that folder yourself, or start Hushwarden with the same ZDOTDIR.";
    case Code::invalidBundledSignature:
    case Code::invalidBundledResource:
    case Code::invalidApplicationVersion:
    case Code::invalidManagedInstallation:
    case Code::unmanagedSourceLine:
    case Code::rollbackFailed:
        return nullptr;
    }
    return nullptr;
}

// Whether a character shows as itself where a path is displayed: not a control or format
// character (C0, DEL, C1, the bidirectional marks, embeddings, overrides and isolates, zero
// width characters), nor a line or paragraph separator.
bool showsAsItself(char32_t scalar) noexcept {
    return !unicode::isControlOrFormat(scalar) && scalar != 0x2028 && scalar != 0x2029;
}

}  // namespace

std::string displayedPath(std::string_view path, std::string_view home) {
    std::string shown;
    if (!home.empty() && home != "/" && path.starts_with(home) &&
        (path.size() == home.size() || path[home.size()] == '/')) {
        shown = "~";
        path.remove_prefix(home.size());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t at = 0; at < path.size();) {
        const unicode::DecodedScalar decoded = unicode::decodeScalar(path, at);
        if (path[at] == '\\') {
            shown += "\\\\";
        } else if (decoded.valid && showsAsItself(decoded.scalar)) {
            shown.append(path.substr(at, decoded.length));
        } else {
            for (const char byte : path.substr(at, decoded.length)) {
                const auto value = static_cast<unsigned char>(byte);
                shown += {'\\', 'x', kHex[value >> 4], kHex[value & 0x0F]};
            }
        }
        at += decoded.length;
    }
    return shown;
}

const char* sentence(ShellIntegrationError::Code code) noexcept {
    switch (code) {
    // The path cases name the kind of object in place of its path.
    case Code::unsafeDirectory:
        return "Shell integration stopped because a folder is not owned privately by this user.";
    case Code::unsafeFile:
        return "Shell integration stopped because a file is not a safe regular file.";
    case Code::fileChanged:
        return "Shell integration stopped because a file changed while it was being updated.";
    case Code::fileChangedBeforeWrite:
        return "Shell integration stopped because the zsh startup file changed before it could be updated.";
    case Code::fileChangedAfterWrite:
        return "Shell integration stopped because the zsh startup file changed after the managed block was written. "
               "The original file was restored.";
    case Code::pathReplacedAfterWrite:
        return "Shell integration stopped because the zsh startup file was replaced after the managed block was "
               "written. Hushwarden restored the file it opened and left the replacement at that path unchanged. "
               "Review the current file before retrying.";
    case Code::invalidBundledSignature:
        return "Shell integration stopped because the bundled commands did not have the expected app signature.";
    case Code::invalidBundledResource:
        return "Shell integration stopped because a bundled integration resource was invalid.";
    case Code::invalidApplicationVersion:
        return "Shell integration stopped because the app version was invalid.";
    case Code::invalidManagedInstallation:
        return "Shell integration stopped because the managed installation no longer matches its receipt. "
               "Reinstall Shell Integration to establish a new trusted baseline.";
    case Code::unmanagedSourceLine:
        return "Shell integration stopped because the zsh source line exists outside the managed Hushwarden block.";
    case Code::rollbackFailed:
        return "Shell integration stopped and could not safely restore a concurrently modified file.";
    case Code::startupFileNotRead:
        return "Shell integration stopped because a zsh environment file sets ZDOTDIR, so zsh does not read the "
               "startup file that would load Hushwarden. Add the managed block to the .zshrc in that folder "
               "yourself, or start Hushwarden with the same ZDOTDIR.";
    }
    return "Unexpected error.";
}

ShellIntegrationError::ShellIntegrationError(Code code) : FixedMessageError(sentence(code)), code_(code) {}

ShellIntegrationError::ShellIntegrationError(Code code, std::string path)
    : FixedMessageError(sentence(code)), code_(code), path_(carriesPath(code) ? std::move(path) : std::string()) {}

bool ShellIntegrationError::carriesPath(Code code) noexcept { return pathSuffix(code) != nullptr; }

std::string ShellIntegrationError::messageWithPath() const {
    const char* suffix = pathSuffix(code_);
    if (suffix == nullptr) return what();
    return kPathPrefix + path_ + suffix;
}

std::string ShellIntegrationError::messageForDisplay(std::string_view home) const {
    const char* suffix = pathSuffix(code_);
    if (suffix == nullptr) return what();
    return kPathPrefix + displayedPath(path_, home) + suffix;
}

}  // namespace hushwarden
