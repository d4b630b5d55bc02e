#include "core/model/DataFolderText.h"

#include "core/model/VariableRecords.h"

namespace hushwarden {

std::string DataFolderText::openToOthers(std::string_view folderShown, Translator translate) {
    // Named before it is translated: lupdate reads a call of translate() as Qt's own.
    //: Sentence: %1 is one of Hushwarden's data folders, %2 the same folder as a word of a shell command.
    const char* const sentence = translatable("AppModel",
                                              "The permissions of Hushwarden's data folder %1 are unsafe: other "
                                              "accounts may read or change it, so Hushwarden does not use it. Run "
                                              "chmod 700 %2, then quit and open Hushwarden again.");
    return filled(translate(sentence), {folderShown, UserPathPresentation::commandLineWord(folderShown)});
}

}  // namespace hushwarden
