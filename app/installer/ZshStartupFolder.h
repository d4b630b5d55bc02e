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
    // False: only the answer zsh gave when last asked the same in this process counts; zsh is
    // not started, and nothing waits on it. True: zsh is asked now, whatever it said before.
    bool wait = true;
    // A descriptor that, once readable (an eventfd its owner signals as it ends), ends the
    // question under way at once and every later one before it starts; -1: none.
    int stop = -1;

    // The account's login shell where it is a zsh, else the system's.
    [[nodiscard]] static std::string accountsZsh();
};

// What zsh said, and whether it was asked at all.
struct ZshStartupAnswer {
    bool known = false;                 // false: not asked yet
    std::optional<std::string> folder;  // absent: no answer (not started, or not within the bound)
};

// The folder zsh takes .zshrc from once its environment files have run (the system's, then
// ${ZDOTDIR:-$HOME}/.zshenv), as zsh itself makes it out, whatever the line that sets it
// looks like: a zsh started as a terminal starts one, interactive, on a pseudo-terminal of
// its own as its standard input, output and error (so that `[[ -t 0 ]]` holds as in a
// terminal), that reads no .zshrc, in `home`, with `zdotdir` in its environment as ZDOTDIR or
// without one, and otherwise only the account's and the session's own names (HOME, USER,
// PATH, the locale, XDG_CONFIG_HOME as given, the display, the session bus, the SSH agent,
// the desktop and session type, TERM as a terminal has it), none of them with a value this
// process was handed by a release (the mark a served shell leaves names those): nothing a
// shell was given reaches it. Nothing when zsh could not be started or did not say within the
// bound. Whatever the .zshenv started in it, in its own session or not, ends with it.
// It runs the person's .zshenv: asked with `wait`, zsh is started each time, since any file
// it reads may have changed; the answer is then kept as the latest for the same question,
// which an ask without `wait` is given (known) and which nothing else decides on.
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
// The last of those: the folder the home's .zshenv plainly sets, else the home's.
[[nodiscard]] std::string zshrcByText(const std::string& home, const std::optional<std::string>& xdgConfigHome);
// The same where it is known without waiting on zsh and without reading a file: ZDOTDIR in
// this process's environment, or the folder zsh named when last asked; nothing where zsh has
// not answered yet, or gave no answer.
[[nodiscard]] std::optional<std::string> personsZshrcIfKnown(const std::string& home);

// Asks zsh anew, waiting up to its bound each time, the two questions an installation and a
// refresh in `home` go by: a terminal's zsh, and where that one ends in another folder, a zsh
// started with that folder as ZDOTDIR (as `exec zsh` in such a terminal starts one). Reads no
// file of the home: it may lie on a share that stopped answering. For a thread that may wait.
// XDG_CONFIG_HOME is this process's, as the installer takes it.
// The second question's ZDOTDIR: the folder a terminal's zsh ends in where that is not the
// home, else this process's own ZDOTDIR where it names another folder than the home.
[[nodiscard]] std::optional<std::string> execZdotdir(const std::string& home,
                                                     const std::optional<std::string>& terminalsFolder);
void askZshStartupFolders(const std::string& home, const ZshStartupProbe& probe = {});



}  // namespace hushwarden::installer
