#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace hushwarden::installer {

// How zsh is asked where a zsh of the person's reads its startup files from.
struct ZshStartupProbe {
    std::string zsh = "/usr/bin/zsh";  // empty: zsh is not asked
    // Ample for a .zshenv on a loaded machine; one that takes longer (waiting on a share
    // that stopped answering) is not waited for.
    std::chrono::milliseconds bound{5000};
};

// The folder zsh takes .zshrc from once its environment files have run (the system's, then
// ${ZDOTDIR:-$HOME}/.zshenv), as zsh itself makes it out, whatever the line that sets it
// looks like: a non-interactive zsh started in `home`, with `zdotdir` in its environment as
// ZDOTDIR or without one, and otherwise only the account's own names (HOME, USER, PATH, the
// locale, and XDG_CONFIG_HOME as given): nothing a shell was given reaches it. Nothing when
// zsh could not be started or did not say within the bound; it is then killed and left to end.
[[nodiscard]] std::optional<std::string> zshStartupFolder(const ZshStartupProbe& probe, const std::string& home,
                                                          const std::optional<std::string>& zdotdir,
                                                          const std::optional<std::string>& xdgConfigHome);

// The .zshrc a zsh of the person's reads: $ZDOTDIR/.zshrc where this process was started with
// ZDOTDIR; otherwise from the folder a zsh started as a terminal starts it (no ZDOTDIR in its
// environment) takes it from, whatever started this process (a menu, the login, the session
// bus, none of which read ~/.zshenv); where zsh does not say, the folder the home's .zshenv
// plainly sets; else the home's.
[[nodiscard]] std::string personsZshrc(const std::string& home, const ZshStartupProbe& probe = {});

}  // namespace hushwarden::installer
