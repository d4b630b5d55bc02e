#pragma once

#include <string>
#include <string_view>

namespace hushwarden::installer {

// The block that loads the plugin: three lines, 100 bytes, each ending in a line feed.
inline constexpr std::string_view kManagedBlock =
    "# >>> Hushwarden >>>\n"
    "source \"$HOME/.config/hush-warden/hush-warden.plugin.zsh\"\n"
    "# <<< Hushwarden <<<\n";
// The block put first in the .zshenv zsh reads first (the one in ${ZDOTDIR:-$HOME} as zsh
// starts): in an interactive zsh whose environment holds the mark of what a shell of its own
// process was given (one started by `exec` in that shell's place), the plugin drops those
// values before any line of the user's builds on them, in .zshenv itself or in a file it
// reads. Anywhere else it costs zsh one condition.
inline constexpr std::string_view kEnvironmentBlock =
    "# >>> Hushwarden >>>\n"
    "[[ ! -o interactive || ${${_hush_warden_given-}%% *} != $$ ]] ||\n"
    "  source \"$HOME/.config/hush-warden/hush-warden.plugin.zsh\" _hush_warden_take_mark\n"
    "# <<< Hushwarden <<<\n";
// Its middle line alone: a user who already loads the plugin this way gets no second one.
inline constexpr std::string_view kUnmanagedSourceLine = "source \"$HOME/.config/hush-warden/hush-warden.plugin.zsh\"";

// Does the text contain the managed block, and does any of its lines (split at line
// feeds; only spaces and tabs trimmed, as zsh skips them) load the plugin outside it?
[[nodiscard]] bool containsManagedBlock(std::string_view text) noexcept;
[[nodiscard]] bool hasUnmanagedSourceLine(std::string_view text) noexcept;

// True when the text of one zsh environment file assigns ZDOTDIR something other than
// folder (home is what $HOME and ~ stand for): zsh would then take .zshrc from elsewhere.
// Only plain values are understood; anything a reader would have to expand counts as
// elsewhere.
[[nodiscard]] bool assignsOtherZdotdir(std::string_view text, const std::string& folder, const std::string& home);

}  // namespace hushwarden::installer
