#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/installer/AtomicFileCommit.h"
#include "app/installer/InstallationFiles.h"
#include "app/installer/ZshStartupText.h"

namespace hushwarden::installer {

// The text with every copy of the environment block, this build's and earlier ones', taken out.
[[nodiscard]] std::string withoutEnvironmentBlocks(std::string_view text);

// What an installation will do to the startup file, decided before anything changes.
struct ZshrcPlan {
    std::string path;                                     // after one level of link
    std::optional<FileSnapshot> previous;                 // absent: no file there
    std::optional<std::vector<unsigned char>> appendData;  // absent: the block is there
    // The .zshenv's whole new text, its block first and the rest of the file after it byte
    // for byte (an earlier build's block, appended at the end, taken out); absent: the block
    // is first already.
    std::optional<std::vector<unsigned char>> replacementData;
};

// The user's zsh startup file (.zshrc), or a .zshenv zsh reads first with its own block.
// The installer never changes or reorders the user's lines: in .zshrc it finds its block, or
// appends it at the end under an exclusive advisory lock, or refuses when the .zshrc already
// loads the plugin some other way; in .zshenv its block must run before any of them, so it
// finds it first, or puts it first by replacing the file whole (atomically, through a
// temporary beside it) with the user's text after it unchanged.
class ZshStartupFile {
public:
    ZshStartupFile(const InstallationFiles& files, std::string configuredPath, InstallHook installHook = {},
                   std::function<void()> beforeAppend = {},
                   ProjectFolderOperations& operations = ProjectFolderOperations::system(),
                   std::string_view block = kManagedBlock);

    // The configured file, or the target of one link to a file of the home owned by the
    // user. Both folders must be trusted.
    [[nodiscard]] std::string resolve() const;
    // Resolves, reads and decides; writes nothing.
    [[nodiscard]] ZshrcPlan plan() const;

    // Appends bytes to the planned file in folder (already revalidated by the caller) and
    // returns the journaled change. On failure the file is brought back first: a file it
    // created is removed, an existing file gets its previous bytes, mode and times.
    [[nodiscard]] FileMutation append(std::span<const unsigned char> bytes, const std::string& path,
                                      const std::shared_ptr<OwnedDirectoryHandle>& folder,
                                      const std::optional<FileSnapshot>& previous) const;

    // zsh reads .zshrc from $ZDOTDIR when its environment files set it. When one of them
    // (a system file such as /etc/zsh/zshenv, the .zshenv beside the configured file, or
    // the one in the home folder) assigns ZDOTDIR a value that is not plainly the folder
    // of the configured file, the block would go where zsh never looks: startupFileNotRead with
    // that file's path. A file that cannot be read says nothing.
    // The refusal names the file and the line. XDG_CONFIG_HOME is the shells' where a line
    // builds ZDOTDIR on it. zshKeepsFolder: what zsh itself made of the files, where it said
    // (true: they leave .zshrc in its folder, whatever their lines look like; false: they
    // move it, and the refusal names the line that sets ZDOTDIR, or no file where no line
    // of theirs does).
    void requireStartupFileIsRead(const std::vector<std::string>& systemEnvironmentFiles,
                                  const std::optional<std::string>& xdgConfigHome,
                                  std::optional<bool> zshKeepsFolder = std::nullopt) const;

    // An environment file's text, read following links (it is only read, to decide),
    // bounded; nothing where it cannot be read.
    [[nodiscard]] static std::optional<std::string> readEnvironmentText(const std::string& path);

    static constexpr std::size_t kCap = InstallationFiles::kStartupFileCap;

private:
    const InstallationFiles& files_;
    std::string configured_;
    InstallHook installHook_;
    std::function<void()> beforeAppend_;
    ProjectFolderOperations& operations_;
    std::string_view block_;
};

}  // namespace hushwarden::installer
