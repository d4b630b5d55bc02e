/*
 * Turns a dotenv import failure into the text a user reads. A code picks one fixed sentence, and a
 * refused name adds lines saying where it is, why it was refused and what to do about it. Both
 * constructors build the English text at once for the base class, while the code and the refused
 * name are kept so that message can build the same text again through a translator. The sentences
 * also state what has been imported or deleted by then, so a code has to be thrown at a stage
 * where its sentence holds.
 */
#include "app/folders/DotEnvImportError.h"

#include "app/translations/Translatable.h"
#include "core/model/NameRefusalReason.h"

namespace hushwarden {

// Leaves refused_ empty, so message returns the bare sentence. This holds for
// unsupportedVariableName too when it is given as a plain code.
DotEnvImportError::DotEnvImportError(Code code) : FixedMessageError(sentence(code)), code_(code) {}

// The base class is initialised before the members, so refusedNameText reads the record before
// std::move empties it into refused_. The text is fixed here: a caller that learns the folder or
// more held names has to change a copy of the record and construct a new error from it, as the
// importer does when it catches the parser's error.
DotEnvImportError::DotEnvImportError(RefusedDotEnvName refused)
    : FixedMessageError(std::string(sentence(Code::unsupportedVariableName)) + "\n" + refusedNameText(refused)),
      code_(Code::unsupportedVariableName),
      refused_(std::move(refused)) {}

// Joins the parts in the same order as the constructors, sentence, line break, details, so that
// what() and a translated message differ in language alone. The sentence and the details are
// translated separately.
std::string DotEnvImportError::message(Translator translate) const {
    std::string text = translate(sentence(code_));
    if (refused_) text += "\n" + refusedNameText(*refused_, translate);
    return text;
}

// Builds two lines: the first says where the name is and why it is refused, the second what to do.
// The templates are marked here but translated where they are used, so just the chosen ones go
// through translate. Their numbered places let a translation put the parts in another order.
std::string refusedNameText(const RefusedDotEnvName& refused, Translator translate) {
    //: A refused name, its line and file, and why: "USER, on line 3 of ~/shop/.env: zsh's completion ...".
    const char* const namedLine = translatable("AppModel", "%1, on line %2 of %3: %4.");
    //: A line whose name is not repeated, its file, and why: "Line 3 of ~/shop/.env: a name begins ...".
    const char* const unnamedLine = translatable("AppModel", "Line %1 of %2: %3.");
    //: What to do, with a name the rule accepts: "for example to APP_USER".
    const char* const renameTo = translatable("AppModel",
                                              "One refused name stops the whole import, so nothing was imported or "
                                              "deleted. Rename the variable, for example to %1, or remove its line, "
                                              "then import again.");
    // Advice for when there is no name to suggest, either because the refused text was not a
    // well-formed name or because nameRenameExample returned none.
    const char* const rename = translatable("AppModel",
                                            "One refused name stops the whole import, so nothing was imported or "
                                            "deleted. Rename the variable or remove its line, then import again.");
    //: What to do with a line that a shell would read as the rest of the value on the line above.
    const char* const continued = translatable("AppModel",
                                               "One refused name stops the whole import, so nothing was imported or "
                                               "deleted. The line above it ends with a backslash, but a value cannot "
                                               "go on to the next line: put the whole value on one line, then import "
                                               "again.");

    std::string file = refused.fileName;
    // Adds a slash unless the folder already ends in one: "~/shop" and ".env" give "~/shop/.env",
    // while "/" gives "/.env" and not "//.env". An empty folder, as in the parser's own error,
    // leaves the bare file name.
    if (!refused.folder.empty()) file = refused.folder + (refused.folder.ends_with('/') ? "" : "/") + file;
    const std::string line = std::to_string(refused.line);
    // Without a well-formed name the syntax rule refused it, and the text is not repeated.
    const std::string reason = nameRefusalReasonText(refused.name.value_or(""), translate);
    std::string text;
    // The two templates number their places differently: the line number is %2 when a name comes
    // first and %1 when there is none. The argument lists must keep to that order.
    if (refused.name) {
        text = filled(translate(namedLine), {*refused.name, line, file, reason});
    } else {
        text = filled(translate(unnamedLine), {line, file, reason});
    }
    text += "\n";
    // Tested before any example is sought: a continued value needs joining onto one line, and
    // advice to rename would mislead, even if the text happens to look like a name.
    if (refused.continuesValue) return text + translate(continued);
    // namesHeld goes along so that the suggestion is not a name already assigned. If APP_USER were
    // held and still offered for USER, following the advice would end the next import with
    // duplicateVariable.
    const std::optional<std::string> example =
        refused.name ? nameRenameExample(*refused.name, refused.namesHeld) : std::nullopt;
    if (example) {
        text += filled(translate(renameTo), {*example});
    } else {
        text += translate(rename);
    }
    return text;
}

// Marked for translation: the window shows the sentence in the user's language.
const char* sentence(DotEnvImportError::Code code) noexcept {
    using Code = DotEnvImportError::Code;
    // There is no default case, so a compiler can warn when a new code has no sentence.
    switch (code) {
    case Code::noSupportedFiles:
        return translatable(
            "AppModel",
            "Choose a folder containing .env, .env.local, .env.development, or another supported .env.* file.");
    case Code::directoryTooLarge:
        return translatable(
            "AppModel",
            "The selected folder contains too many entries to inspect safely. Choose a smaller project folder.");
    // plan refuses more than maximumSourceFiles names, so 16 files pass and 17 do not.
    case Code::tooManySourceFiles:
        return translatable("AppModel",
                            "The selected folder contains too many environment files to import safely at once.");
    // Also the fallback for a folder that could not be resolved when unresolvedCause finds nothing
    // more exact, such as a path that is still relative after "~" is expanded.
    case Code::unsafeDirectory:
        return translatable(
            "AppModel",
            "The selected folder is linked, replaced, owned by another user, or writable by another account.");
    // Covers a path that exists but is not a directory, as well as a missing one.
    case Code::noSuchFolder:
        return translatable("AppModel", "The selected folder does not exist. Check its name and choose again.");
    case Code::controlCharacterInFolderPath:
        return translatable(
            "AppModel",
            "The selected folder's path contains a control character, such as a line break, which Hushwarden "
            "cannot show or keep safely. Rename the folder, then choose it again.");
    case Code::processOwnFolder:
        return translatable(
            "AppModel",
            "Paths under /proc and /dev/fd lead to a different folder in every program that reads them. Choose the "
            "folder at its own path, as pwd -P prints it there.");
    // "Oversized" also covers the sum: plan throws this code when the files together exceed
    // maximumTotalBytes.
    case Code::unsafeSourceFile:
        return translatable(
            "AppModel",
            "An environment file is linked, oversized, writable by another account, or has unsupported access "
            "controls.");
    // The last sentence holds during clean-up because deleteSources replaces whatever error occurs
    // after the first deletion with cleanupIncomplete.
    case Code::sourceChanged:
        return translatable(
            "AppModel",
            "The selected folder or one of its environment files changed during review. Nothing was deleted.");
    case Code::invalidEncoding: return translatable("AppModel", "Every environment file must be valid UTF-8 text.");
    case Code::invalidSyntax:
        return translatable(
            "AppModel",
            "An environment file contains unsupported syntax. Use one NAME=VALUE assignment per line with "
            "optional single or double quotes.");
    // With a refused name this is the first line of the message, and the exact reason follows
    // below it.
    case Code::unsupportedVariableName:
        return translatable("AppModel",
                            "An environment file contains a name that Hushwarden cannot safely export to zsh.");
    // Names are compared across files: API_KEY in both .env and .env.local stops the import, even
    // if the values are equal.
    case Code::duplicateVariable:
        return translatable(
            "AppModel",
            "The same variable name appears more than once. Consolidate duplicates before importing so no "
            "environment-specific value is lost.");
    // Files were found, but together they assign nothing; a folder without such files gets
    // noSupportedFiles.
    case Code::noVariables:
        return translatable("AppModel", "The supported environment files contain no variables to import.");
    case Code::tooManyVariables:
        return translatable("AppModel", "The environment files contain too many variables to import safely at once.");
    // Thrown while planning and while installing the selector, both before deleteSources runs, so
    // the sources are still there.
    case Code::selectorUnavailable:
        return translatable(
            "AppModel",
            "The .env.warden selector could not be safely created or updated. The source files were not "
            "deleted.");
    // Also thrown when all files were removed but syncing the folder failed, hence "any remaining"
    // files.
    case Code::cleanupIncomplete:
        return translatable(
            "AppModel",
            "The variables are protected and .env.warden is installed, but source-file deletion did not "
            "finish. Inspect the selected folder and remove any remaining plaintext environment files.");
    case Code::folderShareCut:
        return translatable("AppModel",
                            "The selected folder is on a share that is not answering or whose connection was cut, so "
                            "nothing was imported or deleted. Check that the share is mounted and reachable, then "
                            "choose the folder again.");
    case Code::folderNotResponding:
        return translatable("AppModel",
                            "The selected folder did not answer, so nothing was imported or deleted. A network share "
                            "there may have stopped answering.");
    case Code::folderLookNotStarted:
        return translatable("AppModel",
                            "Hushwarden could not start a process to look into the selected folder, so nothing was "
                            "imported or deleted. Close some programs and try again.");
    case Code::folderLookBroken:
        return translatable("AppModel",
                            "The process that looks into the selected folder ended or sent no usable answer, so nothing "
                            "was imported or deleted. Try again.");
    case Code::tooManyFolderLooksWaiting:
        return translatable("AppModel",
                            "Too many looks into folders on shares that stopped answering are still waiting, so "
                            "Hushwarden did not look into the selected folder and nothing was imported or deleted. "
                            "Try again once those shares answer or are unmounted.");
    case Code::planUnreadable:
        return translatable("AppModel",
                            "The process that read the selected folder sent something that is not a reading of it, so "
                            "nothing was imported or deleted. Try again.");
    // From here on the values are already stored, so the sentences say what is left to do by hand
    // instead of asking for another import.
    case Code::selectorNotResponding:
        return translatable(
            "AppModel",
            "The selected folder did not answer, so the plaintext environment files were not deleted and "
            ".env.warden may not list the imported names. A network share there may have stopped answering. Once it "
            "answers, delete the plaintext environment files there and choose Set Up .env.warden… for each variable "
            "not listed in it.");
    case Code::deletionNotResponding:
        return translatable(
            "AppModel",
            "The variables are protected and .env.warden is installed, but the selected folder did not answer "
            "while its plaintext environment files were being deleted. A network share there may have stopped "
            "answering. Once it answers, inspect the folder and remove any remaining plaintext environment files.");
    case Code::selectorShareCut:
        return translatable(
            "AppModel",
            "The selected folder is on a share that is not answering or whose connection was cut, so the plaintext "
            "environment files were not deleted and .env.warden may not list the imported names. Once the share is "
            "mounted and reachable, delete the plaintext environment files there and choose Set Up .env.warden… for "
            "each variable not listed in it.");
    case Code::deletionShareCut:
        return translatable(
            "AppModel",
            "The variables are protected and .env.warden is installed, but the selected folder's share stopped "
            "answering or its connection was cut while its plaintext environment files were being deleted. Once the "
            "share is mounted and reachable, inspect the folder and remove any remaining plaintext environment "
            "files.");
    case Code::cleanUpLookNotStarted:
        return translatable(
            "AppModel",
            "The variables are protected, but Hushwarden could not start a process to finish in the selected folder, "
            "so the plaintext environment files were not deleted and .env.warden may not list the imported names. "
            "Close some programs, then delete the plaintext environment files there and choose Set Up .env.warden… "
            "for each variable not listed in it.");
    // The process may have stopped at any step, so the sentence asks for a look into the folder
    // and does not claim that the files are still there.
    case Code::cleanUpLookBroken:
        return translatable(
            "AppModel",
            "The variables are protected, but the process finishing in the selected folder ended without a usable "
            "answer. Inspect the folder: remove any remaining plaintext environment files and choose Set Up "
            ".env.warden… for each variable not listed in it.");
    case Code::tooManyCleanUpLooksWaiting:
        return translatable(
            "AppModel",
            "The variables are protected, but too many looks into folders on shares that stopped answering are still "
            "waiting, so Hushwarden did not finish in the selected folder: the plaintext environment files were not "
            "deleted and .env.warden may not list the imported names. Once those shares answer, delete the plaintext "
            "environment files there and choose Set Up .env.warden… for each variable not listed in it.");
    }
    // Reached just for a value that is none of the enumerators, such as a number cast to Code. It
    // keeps the result a valid string, which the constructors rely on.
    return translatable("AppModel", "Unexpected error.");
}

}  // namespace hushwarden
