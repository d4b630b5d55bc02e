/*
 * Holds the wording of each installation failure and fills in the details of the particular case.
 * There are two tables: sentence gives the fixed text that the exception carries as what(), and
 * pathSentenceOf gives a template for the codes that have a path. Whether a code has a template
 * also decides whether the constructors keep the path, and each longer constructor hands on to the
 * shorter one and then adds only what its code uses. The two message methods fill the template
 * when asked and fall back to what() where there is none.
 */
#include "app/installer/ShellIntegrationError.h"

#include "app/translations/Translatable.h"

namespace hushwarden {

namespace {

using Code = ShellIntegrationError::Code;

// The sentence of a path case, "%1" standing for the path; null for a case without a path.
// Marked for translation: the window shows it in the user's language.
const char* pathSentenceOf(Code code) noexcept {
    // There is no default label, so a compiler that checks switches over enumerations can point
    // out a code added without an entry here.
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
    // The first template with "%2". A code whose text uses it must also be listed in carriesLine,
    // or the constructor will not store the line.
    case Code::startupFileNotRead:
        return translatable("AppModel",
                            "Shell integration stopped because %1 sets ZDOTDIR on line %2 to a folder other than "
                            "the one in Hushwarden's environment, so zsh would not read the startup file that loads "
                            "Hushwarden. Start Hushwarden without ZDOTDIR in its environment (from the application "
                            "menu), or with the ZDOTDIR that line sets, and install again.");
    case Code::startupFolderNotSaid:
        return translatable("AppModel",
                            "Shell integration stopped because %1 sets ZDOTDIR on line %2 in a way its text does not "
                            "show, and zsh did not say in time which folder it names. Start Hushwarden from a "
                            "terminal whose zsh has that ZDOTDIR, and install again.");
    // Has a path but no line, so this code is not in carriesLine.
    case Code::folderLinkNotFollowed:
        return translatable("AppModel",
                            "Shell integration stopped because %1 is a link Hushwarden does not follow: it follows "
                            "only one link of this user's, to a folder of theirs inside the home. Set ZDOTDIR to a "
                            "folder inside the home that no further link leads through, and install again.");
    // The only template with "%3" and "%4": the folder the line sets and the folder a zsh without
    // a terminal uses. The longest constructor stores the two folders for this code alone.
    case Code::startupFolderOnlyForTerminals:
        return translatable("AppModel",
                            "Shell integration stopped because %1 sets ZDOTDIR on line %2 to %3, but a zsh started "
                            "without a terminal reads .zshrc from %4, and which of the two a terminal's zsh reads "
                            "cannot be told. Start Hushwarden from a terminal whose zsh has that ZDOTDIR, or make "
                            "that line set it for every zsh, and install again.");
    // Null here also makes carriesPath false, so a path passed along with one of these codes is
    // dropped.
    case Code::invalidBundledSignature:
    case Code::invalidBundledResource:
    case Code::invalidApplicationVersion:
    case Code::invalidManagedInstallation:
    case Code::unmanagedSourceLine:
    case Code::rollbackFailed:
        return nullptr;
    }
    // Reached only by a value that is none of the enumerators; it is treated as a code without a
    // path.
    return nullptr;
}

// The sentence with the path in place of its "%1", the line in place of a "%2" and the two
// folders in place of "%3" and "%4", in one pass: none is read again.
std::string withPath(std::string_view sentence, std::string_view path, std::size_t line,
                     std::string_view lineFolder = {}, std::string_view zshFolder = {}) {
    std::string text;
    for (std::size_t at = 0; at < sentence.size(); ++at) {
        // At the last character substr returns just that one, so a final percent sign matches no
        // marker and is copied as it is.
        if (sentence.substr(at, 2) == "%1") {
            text += path;
            // Steps over the digit; the loop's own increment steps over the percent sign.
            ++at;
        } else if (sentence.substr(at, 2) == "%2") {
            text += std::to_string(line);
            ++at;
        } else if (sentence.substr(at, 2) == "%3") {
            text += lineFolder;
            ++at;
        } else if (sentence.substr(at, 2) == "%4") {
            text += zshFolder;
            ++at;
        } else {
            // A percent sign before anything but 1 to 4 ends up here too, as there is no escape
            // for it.
            text += sentence[at];
        }
    }
    return text;
}

}  // namespace


// The constructors pass this text to the base class before any path is stored, so it has to make
// sense without details. Each path code is worded both here and in pathSentenceOf, and a change of
// meaning in one belongs in the other too.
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
    // For the six codes from here to rollbackFailed there is no template, so this sentence is the
    // whole message in the window as well.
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
    // This and the next two codes say "a line of a zsh environment file" where the template gives
    // the file and the line number.
    case Code::startupFileNotRead:
        return translatable("AppModel", "Shell integration stopped because a line of a zsh environment file sets ZDOTDIR to a folder "
               "other than the one in Hushwarden's environment, so zsh would not read the startup file that loads "
               "Hushwarden. Start Hushwarden without ZDOTDIR in its environment (from the application menu), or with "
               "the ZDOTDIR that line sets, and install again.");
    case Code::startupFolderNotSaid:
        return translatable("AppModel", "Shell integration stopped because a line of a zsh environment file sets ZDOTDIR in a way its "
               "text does not show, and zsh did not say in time which folder it names. Start Hushwarden from a "
               "terminal whose zsh has that ZDOTDIR, and install again.");
    case Code::startupFolderOnlyForTerminals:
        return translatable("AppModel", "Shell integration stopped because a line of a zsh environment file sets ZDOTDIR to one "
               "folder, but a zsh started without a terminal reads .zshrc from another, and which of the two a "
               "terminal's zsh reads cannot be told. Start Hushwarden from a terminal whose zsh has that ZDOTDIR, or "
               "make that line set it for every zsh, and install again.");
    case Code::folderLinkNotFollowed:
        return translatable("AppModel", "Shell integration stopped because a folder is a link Hushwarden does not follow: it follows "
               "only one link of this user's, to a folder of theirs inside the home. Set ZDOTDIR to a folder inside "
               "the home that no further link leads through, and install again.");
    }
    // Keeps the function defined for a value outside the enumeration, so the base class gets a
    // real text in that case too.
    return translatable("AppModel", "Unexpected error.");
}

// Stores no path. A code with a template should come with its path through the next constructor,
// as messageWithPath has only the stored path to put in place of "%1".
ShellIntegrationError::ShellIntegrationError(Code code) : FixedMessageError(sentence(code)), code_(code) {}

// A path given with a code that has no template is replaced by an empty one, so a stored path is
// one that the message shows.
ShellIntegrationError::ShellIntegrationError(Code code, std::string path)
    : FixedMessageError(sentence(code)), code_(code), path_(carriesPath(code) ? std::move(path) : std::string()) {}

// A constructor that delegates cannot also initialise members, so the line is assigned in the
// body, and only for codes whose template has a "%2".
ShellIntegrationError::ShellIntegrationError(Code code, std::string path, std::size_t line)
    : ShellIntegrationError(code, std::move(path)) {
    if (carriesLine(code)) line_ = line;
}

// Path and line go through the rules of the shorter constructors first. For other codes the two
// folders are ignored, since no other template has a place for them.
ShellIntegrationError::ShellIntegrationError(Code code, std::string path, std::size_t line, std::string lineFolder,
                                             std::string zshFolder)
    : ShellIntegrationError(code, std::move(path), line) {
    if (code == Code::startupFolderOnlyForTerminals) {
        lineFolder_ = std::move(lineFolder);
        zshFolder_ = std::move(zshFolder);
    }
}

// Derived from the template table, so the two cannot disagree; a new path code needs no second
// entry here.
bool ShellIntegrationError::carriesPath(Code code) noexcept { return pathSentenceOf(code) != nullptr; }

// Unlike carriesPath this list is kept by hand and has to match the templates that contain "%2".
bool ShellIntegrationError::carriesLine(Code code) noexcept {
    return code == Code::startupFileNotRead || code == Code::startupFolderNotSaid ||
           code == Code::startupFolderOnlyForTerminals;
}

const char* ShellIntegrationError::pathSentence(Code code) noexcept { return pathSentenceOf(code); }

// Gives the paths in full, as they were stored. The local variable hides the function of the same
// name, and what() is the same fixed sentence chosen at construction.
std::string ShellIntegrationError::messageWithPath() const {
    const char* sentence = pathSentenceOf(code_);
    if (sentence == nullptr) return what();
    return withPath(sentence, path_, line_, lineFolder_, zshFolder_);
}

// The same message with the three paths first passed through displayedPath for the given home. The
// stored members stay unchanged, so both forms can be had from one error. Folders that the code
// does not use are passed too, but without a "%3" or "%4" in the template they do not appear.
std::string ShellIntegrationError::messageForDisplay(std::string_view home) const {
    const char* sentence = pathSentenceOf(code_);
    if (sentence == nullptr) return what();
    return withPath(sentence, displayedPath(path_, home), line_, displayedPath(lineFolder_, home),
                    displayedPath(zshFolder_, home));
}

}  // namespace hushwarden
