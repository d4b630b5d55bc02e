#include "core/model/ApplicationInstanceLockText.h"

namespace hushwarden {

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
    //: Sentence: %1 is Hushwarden's lock file, %2 the one program that holds it, such as "flock (pid 4242)".
    const char* const heldByOne = translatable("AppModel", "%1 is held by %2. Quit that program to let Hushwarden start.");
    //: Sentence: %1 is Hushwarden's lock file, %2 the programs that hold it, such as "flock (pid 4242), sleep (pid 4243)".
    const char* const heldByMore =
        translatable("AppModel", "%1 is held by %2. Quit those programs to let Hushwarden start.");
    const char* const held = holders.size() == 1 ? heldByOne : heldByMore;
    std::string programs;
    for (const ApplicationInstanceLockHolder& holder : holders) {
        if (!programs.empty()) programs += ", ";
        programs += filled(translate(program), {holder.name, std::to_string(holder.pid)});
    }
    return filled(translate(held), {lockFileShown, programs});
}

}  // namespace hushwarden
