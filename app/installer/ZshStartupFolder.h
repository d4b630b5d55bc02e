#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace hushwarden::installer {

// How zsh is asked where a zsh of the person's reads its startup files from.
struct ZshStartupProbe {
    std::string zsh = accountsZsh();  // empty: zsh is not asked
    // Ample for a .zshenv on a loaded machine; one that takes longer (waiting on a share
    // that stopped answering) is not waited for.
    std::chrono::milliseconds bound{5000};
    // False: only an answer zsh already gave for its files as they are now (or one another
    // thread is waiting for) counts; zsh is not started, and nothing waits on it.
    bool wait = true;

    // The account's login shell where it is a zsh, else the system's.
    [[nodiscard]] static std::string accountsZsh();
};

// What zsh said, and whether it was asked at all.
struct ZshStartupAnswer {
    bool known = false;                 // false: not asked yet for the files as they are now
    std::optional<std::string> folder;  // absent: no answer (not started, or not within the bound)
};

// The folder zsh takes .zshrc from once its environment files have run (the system's, then
// ${ZDOTDIR:-$HOME}/.zshenv), as zsh itself makes it out, whatever the line that sets it
// looks like: a zsh that is interactive, as a terminal's is, but reads no .zshrc, in `home`,
// with `zdotdir` in its environment as ZDOTDIR or without one, and otherwise only the
// account's and the session's own names (HOME, USER, PATH, the locale, XDG_CONFIG_HOME as
// given, the display, the session bus, the SSH agent, TERM as a terminal has it): nothing a
// shell was given reaches it. Nothing when zsh could not be started or did not say within the
// bound; it is then killed and left to end.
// It runs the person's .zshenv, so it is asked once for each state of the files it reads (and
// of zsh): the answer is kept with them, for every thread of the process, and a second thread
// asking the same waits for the first one's answer.
[[nodiscard]] ZshStartupAnswer zshStartupAnswer(const ZshStartupProbe& probe, const std::string& home,
                                                const std::optional<std::string>& zdotdir,
                                                const std::optional<std::string>& xdgConfigHome);
[[nodiscard]] std::optional<std::string> zshStartupFolder(const ZshStartupProbe& probe, const std::string& home,
                                                          const std::optional<std::string>& zdotdir,
                                                          const std::optional<std::string>& xdgConfigHome);

// The .zshrc a zsh of the person's reads: $ZDOTDIR/.zshrc where this process was started with
// ZDOTDIR; otherwise from the folder a zsh started as a terminal starts it (no ZDOTDIR in its
// environment) takes it from, whatever started this process (a menu, the login, the session
// bus, none of which read ~/.zshenv); where zsh does not say, the folder the home's .zshenv
// plainly sets; else the home's.
[[nodiscard]] std::string personsZshrc(const std::string& home, const ZshStartupProbe& probe = {});
// The same where it is known without waiting on zsh: ZDOTDIR in this process's environment,
// or zsh's answer for the files as they are now; nothing where zsh has not answered yet.
[[nodiscard]] std::optional<std::string> personsZshrcIfKnown(const std::string& home);

}  // namespace hushwarden::installer
