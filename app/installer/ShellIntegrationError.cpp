#include "app/installer/ShellIntegrationError.h"

#include "app/translations/Translatable.h"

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
                            "that would load Hushwarden. Start Hushwarden with the same ZDOTDIR, or add both managed "
                            "blocks yourself: the .zshrc block at the end of the .zshrc in that folder, and the "
                            ".zshenv block at the top of ~/.zshenv.");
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

}  // namespace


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
               "startup file that would load Hushwarden. Start Hushwarden with the same ZDOTDIR, or add both "
               "managed blocks yourself: the .zshrc block at the end of the .zshrc in that folder, and the .zshenv "
               "block at the top of ~/.zshenv.");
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
