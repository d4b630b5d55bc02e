#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/model/Translatable.h"
#include "platform/base/FixedMessageError.h"

namespace hushwarden {

// Where a file holds a name the rule refuses. Names are not secrets; the value of the line
// is never part of it, and the name only when it matches the syntax rule (text the grammar
// took for a name may be anything): why the rule refuses it follows from the name, or,
// without one, from the syntax rule.
struct RefusedDotEnvName {
    std::string fileName;  // a supported file name: ".env" or ".env." and [A-Za-z0-9_-] parts
    std::size_t line = 0;  // from 1
    std::optional<std::string> name;
    std::string folder;  // the file's folder as the user knows it ("~/shop"); empty until the importer adds it
    // The other well-formed names the import's files assign, so that the name offered to
    // rename to is not one of them. The parser gives its file's; the importer adds the others'.
    std::vector<std::string> namesHeld = {};
    // The line before it ends its unquoted value with a backslash: in a shell that line goes
    // on here, so this is no name of the user's and nothing is offered from its text.
    bool continuesValue = false;

    friend bool operator==(const RefusedDotEnvName&, const RefusedDotEnvName&) = default;
};

// The one error of the dotenv importer: its parser, its folder scan, its plan and its
// clean-up. Messages are fixed sentences that never name a value, so they can be shown to
// the user and recorded as they are; a refused name adds, after the sentence, the name,
// its line and file, why the rule refuses it, and what to do, so the user can rename it.
class DotEnvImportError final : public FixedMessageError {
public:
    enum class Code {
        noSupportedFiles,
        directoryTooLarge,
        tooManySourceFiles,
        unsafeDirectory,
        // Said instead of unsafeDirectory for a folder that cannot be resolved, so the
        // person reads the cause they can act on.
        noSuchFolder,
        controlCharacterInFolderPath,
        processOwnFolder,
        unsafeSourceFile,
        sourceChanged,
        invalidEncoding,
        invalidSyntax,
        unsupportedVariableName,
        duplicateVariable,
        noVariables,
        tooManyVariables,
        selectorUnavailable,
        cleanupIncomplete,
        // Said instead of unsafeDirectory for a folder that could not be resolved because the
        // share holding it reports its connection cut or failing (a FUSE share whose server
        // went away, an NFS handle gone stale).
        folderShareCut,
        // The folder did not answer within the bound (a share that stopped answering).
        folderNotResponding,
        // The causes a look into the folder was refused for without reading it; said by the
        // application only, never by a worker, so they follow folderNotResponding, the last
        // code a worker's answer may carry.
        // No process could be started to look into the folder.
        folderLookNotStarted,
        // The process looking into the folder ended, or sent what is not an answer.
        folderLookBroken,
        // As many looks as are kept wait in shares that stopped answering.
        tooManyFolderLooksWaiting,
        // The plan's process answered with what is not a plan.
        planUnreadable,
        // The clean-up's folder did not answer within the bound: while .env.warden was being
        // written (nothing deleted yet), or while the plaintext files were being deleted.
        selectorNotResponding,
        deletionNotResponding,
        // The same steps on a share that reported its connection cut or failing at once.
        selectorShareCut,
        deletionShareCut,
        // The clean-up's look into the folder refused before it was made, or broken, for the
        // causes above: the values are stored by then, so said in the clean-up's words.
        cleanUpLookNotStarted,
        cleanUpLookBroken,
        tooManyCleanUpLooksWaiting,
    };

    explicit DotEnvImportError(Code code);
    // unsupportedVariableName, with where and why.
    explicit DotEnvImportError(RefusedDotEnvName refused);

    [[nodiscard]] Code code() const noexcept { return code_; }
    [[nodiscard]] const std::optional<RefusedDotEnvName>& refusedName() const noexcept { return refused_; }
    // The message in the reader's language: what() is its English.
    [[nodiscard]] std::string message(Translator translate) const;

private:
    Code code_;
    std::optional<RefusedDotEnvName> refused_;
};

// The lines said after the sentence: "USER, on line 3 of ~/shop/.env: zsh's completion for
// logger runs text taken from it.", then that the whole import stopped and what to do.
std::string refusedNameText(const RefusedDotEnvName& refused, Translator translate = untranslated);

const char* sentence(DotEnvImportError::Code code) noexcept;

}  // namespace hushwarden
