#include "app/installer/ShellIntegrationError.h"

#include "app/translations/Translatable.h"
#include "core/model/HomePath.h"
#include "core/model/Unicode.h"

namespace hushwarden {

namespace {

using Code = ShellIntegrationError::Code;

// The sentence of a path case, "%1" standing for the path; null for a case without a path.
// Marked for translation: the window shows it in the user's language.
const char* pathSentenceOf(Code code) noexcept {
    switch (code) {
    case Code::unsafeDirectory:
        return translatable("AppModel", "Shell integration stopped because %1 is not owned privately by this user.");
    case Code::unsafeFile:
        return translatable("AppModel", "Shell integration stopped because %1 is not a safe regular file.");
    case Code::fileChanged:
        return translatable("AppModel", "Shell integration stopped because %1 changed while it was being updated.");
    case Code::fileChangedBeforeWrite:
        return translatable("AppModel", "Shell integration stopped because %1 changed before it could be updated.");
    case Code::fileChangedAfterWrite:
        return translatable("AppModel",
                            "Shell integration stopped because %1 changed after the managed block was written. The "
                            "original file was restored.");
    case Code::pathReplacedAfterWrite:
        return translatable("AppModel",
                            "Shell integration stopped because %1 was replaced after the managed block was written. "
                            "Hushwarden restored the file it opened and left the replacement at that path unchanged. "
                            "Review the current file before retrying.");
    case Code::startupFileNotRead:
        return translatable("AppModel",
                            "Shell integration stopped because %1 sets ZDOTDIR, so zsh does not read the startup file "
                            "that would load Hushwarden. Add the managed block to the .zshrc in that folder yourself, "
                            "or start Hushwarden with the same ZDOTDIR.");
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

// The sentence with the path in place of its "%1", once; the path is not read again.
std::string withPath(std::string_view sentence, std::string_view path) {
    const std::size_t at = sentence.find("%1");
    std::string text(sentence.substr(0, at));
    text += path;
    text += sentence.substr(at + 2);
    return text;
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
    if (const std::optional<std::string_view> below = HomePath::below(path, home)) {
        shown.push_back('~');
        path = *below;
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
        return translatable("AppModel", "Shell integration stopped because a folder is not owned privately by this user.");
    case Code::unsafeFile:
        return translatable("AppModel", "Shell integration stopped because a file is not a safe regular file.");
    case Code::fileChanged:
        return translatable("AppModel", "Shell integration stopped because a file changed while it was being updated.");
    case Code::fileChangedBeforeWrite:
        return translatable("AppModel", "Shell integration stopped because the zsh startup file changed before it could be updated.");
    case Code::fileChangedAfterWrite:
        return translatable("AppModel", "Shell integration stopped because the zsh startup file changed after the managed block was written. "
               "The original file was restored.");
    case Code::pathReplacedAfterWrite:
        return translatable("AppModel", "Shell integration stopped because the zsh startup file was replaced after the managed block was "
               "written. Hushwarden restored the file it opened and left the replacement at that path unchanged. "
               "Review the current file before retrying.");
    case Code::invalidBundledSignature:
        return translatable("AppModel", "Shell integration stopped because the bundled commands did not have the expected app signature.");
    case Code::invalidBundledResource:
        return translatable("AppModel", "Shell integration stopped because a bundled integration resource was invalid.");
    case Code::invalidApplicationVersion:
        return translatable("AppModel", "Shell integration stopped because the app version was invalid.");
    case Code::invalidManagedInstallation:
        return translatable("AppModel", "Shell integration stopped because the managed installation no longer matches its receipt. "
               "Reinstall Shell Integration to establish a new trusted baseline.");
    case Code::unmanagedSourceLine:
        return translatable("AppModel", "Shell integration stopped because the zsh source line exists outside the managed Hushwarden block.");
    case Code::rollbackFailed:
        return translatable("AppModel", "Shell integration stopped and could not safely restore a concurrently modified file.");
    case Code::startupFileNotRead:
        return translatable("AppModel", "Shell integration stopped because a zsh environment file sets ZDOTDIR, so zsh does not read the "
               "startup file that would load Hushwarden. Add the managed block to the .zshrc in that folder "
               "yourself, or start Hushwarden with the same ZDOTDIR.");
    }
    return translatable("AppModel", "Unexpected error.");
}

ShellIntegrationError::ShellIntegrationError(Code code) : FixedMessageError(sentence(code)), code_(code) {}

ShellIntegrationError::ShellIntegrationError(Code code, std::string path)
    : FixedMessageError(sentence(code)), code_(code), path_(carriesPath(code) ? std::move(path) : std::string()) {}

bool ShellIntegrationError::carriesPath(Code code) noexcept { return pathSentenceOf(code) != nullptr; }

const char* ShellIntegrationError::pathSentence(Code code) noexcept { return pathSentenceOf(code); }

std::string ShellIntegrationError::messageWithPath() const {
    const char* sentence = pathSentenceOf(code_);
    if (sentence == nullptr) return what();
    return withPath(sentence, path_);
}

std::string ShellIntegrationError::messageForDisplay(std::string_view home) const {
    const char* sentence = pathSentenceOf(code_);
    if (sentence == nullptr) return what();
    return withPath(sentence, displayedPath(path_, home));
}

}  // namespace hushwarden
