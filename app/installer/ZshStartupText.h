#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hushwarden::installer {

// The block that loads the plugin: three lines, 100 bytes, each ending in a line feed.
inline constexpr std::string_view kManagedBlock =
    "# >>> Hushwarden >>>\n"
    "source \"$HOME/.config/hush-warden/hush-warden.plugin.zsh\"\n"
    "# <<< Hushwarden <<<\n";
// The block put first in every .zshenv a zsh of the user's reads as it starts (the one in
// the home, and the one in the folder ZDOTDIR names): in an interactive zsh whose environment
// holds the mark of what a shell of its own process was given (one started by `exec` in that
// shell's place), the plugin drops those values before any line of the user's builds on them,
// in .zshenv itself or in a file it reads. Anywhere else it costs zsh two plain matches. A
// ~/.profile may source the file with sh, dash or bash: it is written in words every POSIX
// shell parses (only a zsh has ZSH_VERSION, so only a zsh's flags are matched), and those
// shells run the user's lines after it and end with its status 0. No quoted word spans a
// line: with cshjunkiequotes set before it (a system zshenv, `zsh -o`, `emulate csh`) zsh
// would stop at such a word and run none of the user's lines.
inline constexpr std::string_view kEnvironmentBlock =
    "# >>> Hushwarden >>>\n"
    "case ${ZSH_VERSION:+$-} in *i*) case ${_hush_warden_given-} in \"$$\"|\"$$ \"*) source "
    "\"$HOME/.config/hush-warden/hush-warden.plugin.zsh\" _hush_warden_take_mark ;; esac ;; esac\n"
    "# <<< Hushwarden <<<\n";
// Earlier builds' environment blocks: found anywhere in a .zshenv, each copy gives way to the
// one block at the top.
inline constexpr std::string_view kEarlierEnvironmentBlocks[] = {
    "# >>> Hushwarden >>>\n"
    "case ${ZSH_VERSION-} in ?*) eval '[[ ! -o interactive || ${${_hush_warden_given-}%% *} != $$ ]] ||\n"
    "  source \"$HOME/.config/hush-warden/hush-warden.plugin.zsh\" _hush_warden_take_mark' ;; esac\n"
    "# <<< Hushwarden <<<\n",
    "# >>> Hushwarden >>>\n"
    "[[ ! -o interactive || ${${_hush_warden_given-}%% *} != $$ ]] ||\n"
    "  source \"$HOME/.config/hush-warden/hush-warden.plugin.zsh\" _hush_warden_take_mark\n"
    "# <<< Hushwarden <<<\n",
};
// This build's environment block and the earlier ones, newest first.
[[nodiscard]] inline std::vector<std::string_view> environmentBlocks() {
    std::vector<std::string_view> blocks{kEnvironmentBlock};
    for (const std::string_view earlier : kEarlierEnvironmentBlocks) blocks.push_back(earlier);
    return blocks;
}
// Its middle line alone: a user who already loads the plugin this way gets no second one.
inline constexpr std::string_view kUnmanagedSourceLine = "source \"$HOME/.config/hush-warden/hush-warden.plugin.zsh\"";

// Does the text contain the managed block, and does any of its lines (split at line
// feeds; only spaces and tabs trimmed, as zsh skips them) load the plugin outside it?
[[nodiscard]] bool containsManagedBlock(std::string_view text) noexcept;
[[nodiscard]] bool hasUnmanagedSourceLine(std::string_view text) noexcept;

// One assignment of ZDOTDIR in a zsh environment file: its line (from 1) and the folder it
// names, where that can be worked out without running anything: a plain path, one that
// begins with $HOME, ${HOME} or ~, or with $XDG_CONFIG_HOME or ${XDG_CONFIG_HOME:-...} (the
// value the file gives it plainly above, else xdgConfigHome, else the default written).
struct ZdotdirAssignment {
    std::size_t line = 0;
    std::optional<std::string> folder;  // absent: not worked out
};
[[nodiscard]] std::vector<ZdotdirAssignment> zdotdirAssignments(std::string_view text, const std::string& home,
                                                                const std::optional<std::string>& xdgConfigHome);

// The first assignment in the text that names anything but folder (home is what $HOME and ~
// stand for), or names what cannot be worked out: zsh would then take .zshrc from elsewhere.
[[nodiscard]] std::optional<ZdotdirAssignment> otherZdotdirAssignment(
    std::string_view text, const std::string& folder, const std::string& home,
    const std::optional<std::string>& xdgConfigHome);
[[nodiscard]] bool assignsOtherZdotdir(std::string_view text, const std::string& folder, const std::string& home);

}  // namespace hushwarden::installer
