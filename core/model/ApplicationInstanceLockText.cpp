#include "core/model/ApplicationInstanceLockText.h"

#include <cstdio>

namespace hushwarden {

std::string ApplicationInstanceLockText::folderOpenToOthers(std::string_view folderShown, mode_t mode,
                                                            Translator translate) {
    char octal[16] = {};
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    // Shown under the home, ~/.local/share/Hushwarden is a word the shell takes as it stands:
    // the command needs no quoting.
    // Each sentence is named before it is translated: lupdate reads a call of translate() as Qt's own.
    //: Sentence: why Hushwarden cannot start; %1 is a folder, %2 its permissions in octal, such as 0777.
    const char* const sentence = translatable("AppModel",
                                              "%1, the folder of Hushwarden's lock file, has mode %2: other accounts "
                                              "may read or change it. Run chmod 700 %1, then open Hushwarden again.");
    return filled(translate(sentence), {folderShown, octal});
}

std::string ApplicationInstanceLockText::heldByOtherProgram(std::string_view lockFileShown,
                                                            std::span<const ApplicationInstanceLockHolder> holders,
                                                            Translator translate) {
    if (holders.empty()) {
        //: Sentence: %1 is Hushwarden's lock file, held by a process of another account or container.
        const char* const unseen = translatable("AppModel", "%1 is held by a program this account cannot see.");
        return filled(translate(unseen), {lockFileShown});
    }
    //: Noun: a running program; %1 is its name, %2 its process id.
    const char* const program = translatable("AppModel", "%1 (pid %2)");
    //: Sentence: %1 is Hushwarden's lock file, %2 the programs that hold it, such as "flock (pid 4242)".
    const char* const held = translatable("AppModel", "%1 is held by %2. Quit that program to let Hushwarden start.");
    std::string programs;
    for (const ApplicationInstanceLockHolder& holder : holders) {
        if (!programs.empty()) programs += ", ";
        programs += filled(translate(program), {holder.name, std::to_string(holder.pid)});
    }
    return filled(translate(held), {lockFileShown, programs});
}

}  // namespace hushwarden
