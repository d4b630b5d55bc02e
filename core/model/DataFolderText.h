#pragma once

#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/model/HushwardenPaths.h"
#include "core/model/Translatable.h"
#include "platform/files/FolderPermissions.h"

namespace hushwarden {

// The folders Hushwarden reads that other accounts may use, and the one sentence that
// names them: the window, hush-warden and the zsh helper say it alike, so a person finds
// the same words and command in each.
namespace DataFolderText {

// The folders at the support root (HushwardenPaths::Layout) that Hushwarden itself reads, found open to others
// by FolderPermissions: the support folder, the application folder with its Audit and
// Installation folders, Keychain with the folder of each of its services, and DeviceKeys.
// A folder the person made there is none of them.
[[nodiscard]] std::vector<FolderPermissions::OpenFolder> openFolders(const std::string& supportRoot);

struct ShownFolder {
    std::string shown;  // as the caller shows it, home as "~" ("~/.local/share/Hushwarden")
    mode_t mode = 0;
};

// What other accounts may do in each folder, said for its mode, and one `chmod 700` that
// covers them all. Each folder is written as the command's word for it (see shellWord), so
// the name shown is the name the command changes. Folders must not be empty. What follows
// the command: quit and open a running Hushwarden again, or open one that was not started.
enum class Then { restart, start };
[[nodiscard]] std::string openToOthers(std::span<const ShownFolder> folders, Translator translate = untranslated,
                                       Then then = Then::restart);

// Once the folders found open are private again: what Hushwarden did not read through them
// stays unread until it starts again, so the person is told to restart it, not to run the
// command they ran.
[[nodiscard]] std::string privateSinceStart(Translator translate = untranslated);

// A folder Hushwarden reads that is not a private folder of this account (another
// account's, a link, or no folder at all): Hushwarden does not use what is below it, and
// makes its own once it is moved away. `shown` as the caller shows it (home as "~").
[[nodiscard]] std::string notOfThisAccount(std::string_view shown, Translator translate = untranslated);

// The folders shown with home as "~", the rest of each path as it is.
[[nodiscard]] std::vector<ShownFolder> shown(const std::vector<FolderPermissions::OpenFolder>& folders,
                                             std::string_view homeDirectory);

}  // namespace DataFolderText

}  // namespace hushwarden
