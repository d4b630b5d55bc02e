/*
 * Supplies the wording for a refused variable name: one phrase for each reservation kind, one for
 * bad syntax, and the test that decides whether the refused text itself may be shown.
 */
#include "app/folders/NameRefusalText.h"

#include "app/translations/Translatable.h"

namespace hushwarden {

const char* nameRefusalReason(NameReservation kind) noexcept {
    switch (kind) {
    case NameReservation::none: return "";
    case NameReservation::ours:
        return translatable("AppModel", "Hushwarden's shell integration keeps its own state under this name");
    case NameReservation::special:
        return translatable("AppModel",
                            "zsh holds it as a special parameter of its own, and assigning it changes the shell");
    case NameReservation::setting:
        return translatable("AppModel", "zsh or a function it ships keeps it or reads it as a setting of its own");
    case NameReservation::code:
        return translatable("AppModel",
                            "zsh or the programs it starts read it as a prompt, as code, as a number, or as a place "
                            "to load code from");
    }
    // A value that matches no case gets the same empty text as `none`, so a caller has only one
    // form of missing reason to handle.
    return "";
}

const char* nameSyntaxRefusalReason() noexcept {
    return translatable("AppModel",
                        "a name begins with a letter or underscore and holds only letters, numbers, and underscores");
}

// Only the syntax is asked about here, so a reserved name can still be shown beside its reason.
bool isShowableName(std::string_view name) noexcept { return EnvironmentVariableName::matchesSyntax(name); }

}  // namespace hushwarden
