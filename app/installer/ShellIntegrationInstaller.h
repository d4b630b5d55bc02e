#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/installer/AtomicFileCommit.h"
#include "app/installer/InstallationArtifacts.h"
#include "app/installer/InstallationFiles.h"
#include "app/installer/InstallationReceipt.h"
#include "app/installer/ToolSignatureCheck.h"
#include "app/installer/ZshStartupFile.h"
#include "app/installer/ZshStartupFolder.h"

namespace hushwarden::installer {

// What a refresh at start-up found.
enum class RefreshOutcome { notInstalled, current, updated, unmanagedArtifactsPresent };

// The installation a refresh has just verified against its receipt: the update that
// follows must find every file still exactly so, or it changes nothing.
struct ManagedInstallationExpectation {
    std::map<std::string, FileIdentity> artifactFingerprints;  // by role
    // Roles the receipt's build did not install: the update refuses to go on when a file
    // stands in their place.
    std::set<std::string> absentArtifacts;
    FileIdentity manifestFingerprint;
    FileIdentity zshrcFingerprint;
    // Each .zshenv the refresh could look at, by its path as planned, as it found it
    // (absent where there was none); one not listed here (left alone before) is unchecked,
    // and an update tries it again.
    std::map<std::string, std::optional<FileIdentity>> zshenvFingerprints;
};

// A .zshenv an installation could not put its block in, and why (its file rules refused it,
// or the rename that would have replaced it was refused): the rest was installed, .zshrc's
// block with it, and the receipt says the .zshenv was left alone. Without the block, a zsh
// started by `exec` in a granted folder still drops that folder's values at .zshrc's block;
// only the lines before it that build on them keep the folder's value.
struct EnvironmentFileLeftAlone {
    enum class Reason { unfollowedLink, linkToLink, notOwned, writableByOthers, moreThanOneName, notRegularFile,
                        unsafeFolder, unreadableText, notReplaceable, sameFileAsZshrc, folderTakesNoNewFile };
    std::string path;
    Reason reason;
};

// Installs, verifies and refreshes the shell integration: the signed helper and management
// command, the zsh plugin, its compiled copy and its completion copied out of the application bundle into the
// home, one marked block at the end of the zsh startup file and one at the top of each
// .zshenv a zsh of the user's reads first (the home's, and the one in the folder ZDOTDIR
// names), and a receipt of what was installed.
// An installation is one transaction: every change is journaled, and a failure undoes them
// all, newest first, so the home ends as it was. It runs synchronously and starts no
// thread; the only lock it takes is the startup file's, while it appends.
//
// Failures are ShellIntegrationError, HushwardenError missingBundledHelper for a bundle
// without its files, std::system_error for a failed call passed on, or what a validator
// or a hook threw.
class ShellIntegrationInstaller {
public:
    // homeDirectory: absolute, standardized here. configuredZshrc: absent means the one a zsh
    // of the person's reads (personsZshrc): $ZDOTDIR/.zshrc when this process has ZDOTDIR,
    // else where zsh itself takes it from once ~/.zshenv has run. The paths default to the home's layout; there are no sources
    // (bundlePath is used), no validators (every check refuses) and no hooks.
    // waitForZsh false (the refresh, and an installation that asked zsh just before): zsh is not
    // started; its latest answer in this process counts. Where it has none, the startup file is
    // the one the receipt names, and no .zshenv is read.
    explicit ShellIntegrationInstaller(std::string homeDirectory,
                                       std::optional<std::string> configuredZshrc = std::nullopt,
                                       bool waitForZsh = true);

    // Asks zsh anew, waiting up to its bound each time, what the installation and the refresh
    // ask it for this home (a terminal's zsh, and one started with the ZDOTDIR that one ends
    // with), so that an installer that does not wait goes by these answers. Reads no file of
    // the home. For a thread that may wait.
    static void learnZshStartupFolders(const std::string& homeDirectory);

    // As the application builds it, for the install it asks for and the refresh at start:
    // the account's home, the default destinations and startup file, the sources of the
    // bundle it runs from, and the signature and seal checks against that bundle.
    [[nodiscard]] static ShellIntegrationInstaller forApplicationBundle(const std::string& bundlePath);

    [[nodiscard]] const std::string& homeDirectory() const noexcept { return files_.homeDirectory(); }
    [[nodiscard]] const std::string& configuredZshrc() const noexcept { return configuredZshrc_; }

    std::optional<InstallationSources> sources;  // absent: resolved from bundlePath
    std::string bundlePath;
    InstallationPaths paths;
    StagedToolValidator stagedToolValidator;
    SealedResourceValidator sealedResourceValidator;
    InstallHook installHook;
    std::function<void()> beforeAppend;
    // zsh's system-wide environment files, read before the user's (Debian's path).
    std::vector<std::string> systemZshenvFiles{"/etc/zsh/zshenv"};
    // XDG_CONFIG_HOME as the user's shells have it where a .zshenv builds ZDOTDIR on it
    // without setting it; the application's own environment unless set.
    std::optional<std::string> xdgConfigHome;
    // How zsh is asked which folder its environment files leave .zshrc in.
    ZshStartupProbe startupProbe;
    // Where the private staging folder is made; empty: the system's temporary folder.
    std::string temporaryDirectory;

    // Installs or updates everything as one transaction. With an expectation (from the
    // refresh), the installation must still be exactly the verified one, or
    // invalidManagedInstallation before anything changes. Returns each .zshenv it left alone.
    std::vector<EnvironmentFileLeftAlone> install(
        const std::optional<ManagedInstallationExpectation>& expecting = std::nullopt) const;

    // The .zshenv files that get the environment block, as configured (before any link):
    // the home's, then the one in .zshrc's folder where that is not the home.
    [[nodiscard]] std::vector<std::string> environmentFilePaths() const;

    // Proves an existing installation is still exactly what its receipt says and brings it
    // to the bundle's versions when they differ. Never repairs and never adopts: a
    // mismatch is invalidManagedInstallation and files without a receipt are
    // unmanagedArtifactsPresent.
    [[nodiscard]] RefreshOutcome refreshIfInstalled() const;

    // Anything of an installation present without a receipt: one of the five files, or
    // the block in the startup file.
    [[nodiscard]] bool unmanagedArtifactsExist() const;

    // The receipt describes exactly what the running bundle would install.
    [[nodiscard]] bool isReceiptCurrent(const Manifest& manifest,
                                        const std::map<std::string, const Manifest::Artifact*>& entries,
                                        const InstallationSources& sources,
                                        const std::vector<ArtifactSpec>& specs) const;

private:
    [[nodiscard]] InstallationSources resolveSources() const;
    [[nodiscard]] ZshStartupFile startupFile(ProjectFolderOperations& operations) const;
    [[nodiscard]] ZshStartupFile environmentFile(ProjectFolderOperations& operations, const std::string& path) const;
    void requireZshReadsStartupFile(const ZshStartupFile& zshrc, bool refreshing) const;
    // What zsh said with `zdotdir` as ZDOTDIR (none: started as a terminal starts it), asked
    // once for this installer, as startupProbe says: now, or the process's latest answer.
    [[nodiscard]] std::optional<std::string> zshFolder(const std::optional<std::string>& zdotdir) const;
    // This process was started with ZDOTDIR, and it names `folder`.
    [[nodiscard]] bool startedWithZdotdirOf(const std::string& folder) const;
    [[nodiscard]] ToolIdentities validateTools(const std::string& shellHelper, const std::string& command) const;
    void checkSealed(const ArtifactSpec& spec, std::span<const unsigned char> bytes) const;

    InstallationFiles files_;
    std::string configuredZshrc_;
    // .zshrc's folder as it was found, before a link of the person's to it was followed: the
    // ZDOTDIR a zsh started in it has.
    std::string startedFolder_;
    mutable std::map<std::string, std::optional<std::string>> zshAnswers_;
};

// The lower-case hexadecimal SHA-256 of the managed block, as the receipt records it, and of
// the .zshenv's block.
[[nodiscard]] std::string managedBlockDigest();
[[nodiscard]] std::string environmentBlockDigest();

}  // namespace hushwarden::installer
