#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/base/FixedMessageError.h"

namespace hushwarden {

// The identifiers under which the application runs. The first names the per-application
// folder, is the identifier the command-line programs start the application by and the
// signing identifier they require of their peer.
class HushwardenApplicationIdentity final {
public:
    HushwardenApplicationIdentity() = delete;

    static constexpr std::string_view bundleIdentifier = "com.hushwarden.app";
    static constexpr std::string_view alternateBundleIdentifier = "com.hushwarden.Hushwarden";
    static constexpr std::array<std::string_view, 2> knownBundleIdentifiers{bundleIdentifier,
                                                                            alternateBundleIdentifier};
    // The application's program name, its process name as ps shows it: what a running copy
    // is known by in /proc, signed or not.
    static constexpr std::string_view programName = "Hushwarden";
};

// Raised when the per-user paths cannot be computed at all.
class HushwardenPathsError final : public FixedMessageError {
public:
    enum class Code {
        homeDirectoryUnavailable,     // no account entry, or a home that is not absolute
        currentDirectoryUnavailable,  // a relative ZDOTDIR and no readable working folder
    };
    explicit HushwardenPathsError(Code code);
    [[nodiscard]] Code code() const noexcept { return code_; }

private:
    Code code_;
};

const char* sentence(HushwardenPathsError::Code code) noexcept;

// Every fixed place the application, the management tool and the zsh helper share, named
// once so all three compute the same absolute paths. Nothing here creates, checks or
// opens anything; the components that use a path open it through SafeFiles and judge it.
// Paths are computed anew on every call and never cached.
class HushwardenPaths final {
public:
    HushwardenPaths() = delete;

    static constexpr std::string_view supportRootRelativePath = ".local/share/Hushwarden";
    static constexpr std::string_view applicationSupportName = HushwardenApplicationIdentity::bundleIdentifier;
    static constexpr std::string_view agentSocketName = "agent.sock";
    static constexpr std::string_view managementSocketName = "management-v1.sock";
    static constexpr std::string_view auditDirectoryName = "Audit";
    static constexpr std::string_view auditLogName = "audit-v1.log";
    static constexpr std::string_view secretCatalogLockName = "secret-catalog.lock";
    static constexpr std::string_view approvedTerminalsLockName = "approved-terminals.lock";
    static constexpr std::string_view instanceLockFileName = ".application-instance.lock";
    static constexpr std::string_view installationDirectoryName = "Installation";
    static constexpr std::string_view installationManifestName = "manifest-v1.json";

    // All paths of one home folder. The statics below are this layout for the account's
    // home; tests build it for a temporary home and get the same rules.
    class Layout {
    public:
        // home must be absolute; trailing slashes are dropped.
        explicit Layout(std::string_view home);

        [[nodiscard]] const std::string& home() const noexcept { return home_; }
        [[nodiscard]] std::string supportRootDirectory() const;
        [[nodiscard]] std::string applicationSupportDirectory() const;
        [[nodiscard]] std::string agentSocketPath() const;
        [[nodiscard]] std::string managementSocketPath() const;
        [[nodiscard]] std::string auditDirectoryPath() const;
        [[nodiscard]] std::string auditLogPath() const;
        [[nodiscard]] std::string secretCatalogLockPath() const;
        [[nodiscard]] std::string approvedTerminalsLockPath() const;
        // Beside the per-application folder, not in it: the lock guards everything in
        // the support root, that folder included.
        [[nodiscard]] std::string instanceLockPath() const;
        [[nodiscard]] std::string installationDirectoryPath() const;
        [[nodiscard]] std::string installationManifestPath() const;
        [[nodiscard]] std::string installedShellHelperPath() const;
        [[nodiscard]] std::string installedCommandLineToolPath() const;
        [[nodiscard]] std::string installedZshPluginPath() const;
        [[nodiscard]] std::string keychainDirectory() const;
        [[nodiscard]] std::string deviceKeysDirectory() const;
        // zsh's own rule: $ZDOTDIR/.zshrc when zdotdir is set and not empty (taken as is,
        // no tilde expansion or trimming; a relative value is taken from the current
        // folder), else home/.zshrc. zdotdir is the variable's value or null when unset.
        [[nodiscard]] std::string zshrcPath(const char* zdotdir) const;

    private:
        std::string home_;
    };

    // The home folder of the real user from the account database (getpwuid_r), never
    // $HOME: a changed environment must not move the store, the sockets or the lock.
    [[nodiscard]] static std::string homeDirectory();
    [[nodiscard]] static Layout currentLayout();

    [[nodiscard]] static std::string supportRootDirectory();
    [[nodiscard]] static std::string applicationSupportDirectory();
    [[nodiscard]] static std::string agentSocketPath();
    [[nodiscard]] static std::string managementSocketPath();
    [[nodiscard]] static std::string auditDirectoryPath();
    [[nodiscard]] static std::string auditLogPath();
    [[nodiscard]] static std::string secretCatalogLockPath();
    [[nodiscard]] static std::string approvedTerminalsLockPath();
    [[nodiscard]] static std::string instanceLockPath();
    [[nodiscard]] static std::string installationDirectoryPath();
    [[nodiscard]] static std::string installationManifestPath();
    [[nodiscard]] static std::string installedShellHelperPath();
    [[nodiscard]] static std::string installedCommandLineToolPath();
    [[nodiscard]] static std::string installedZshPluginPath();
    [[nodiscard]] static std::string keychainDirectory();
    [[nodiscard]] static std::string deviceKeysDirectory();
    // Reads ZDOTDIR from the process environment.
    [[nodiscard]] static std::string zshrcPath();
};

}  // namespace hushwarden
