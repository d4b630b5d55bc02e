#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/model/HushwardenPaths.h"

namespace hushwarden::installer {

// Where the five installed files and the receipt go. All below one home folder.
struct InstallationPaths {
    std::string shellHelper;
    std::string command;
    std::string plugin;
    std::string compiledPlugin;  // the plugin's name with ".zwc", beside it, where zsh looks for it
    std::string completion;      // "completions/_hush-warden" beside the plugin
    std::string manifest;

    // The destinations of a home folder's layout.
    [[nodiscard]] static InstallationPaths of(const HushwardenPaths::Layout& layout);
    // The destinations of the current account's home.
    [[nodiscard]] static InstallationPaths defaults();
};

// The bundle's own copies of the five files, and the version that ships them.
struct InstallationSources {
    std::string shellHelper;
    std::string command;
    std::string plugin;
    std::string compiledPlugin;
    std::string completion;
    std::string applicationVersion;
    std::uint64_t applicationBuildVersion = 0;

    // Resolves them inside the application bundle folder: Contents/Helpers for the two
    // programs, Contents/Resources for the plugin, its compiled copy and the completion,
    // and the versions from Contents/Info.json. Any file missing, or a version value that
    // is not a string (the build number also not a decimal of 1 to 2^64-1), is
    // HushwardenError missingBundledHelper; nothing is written.
    [[nodiscard]] static InstallationSources fromApplicationBundle(std::string_view bundlePath);
};

// The build number as the bundle states it: decimal digits with an optional leading "+",
// no other sign, space or base prefix, no overflow. Nothing otherwise (0 included, which
// the callers refuse separately).
[[nodiscard]] std::optional<std::uint64_t> parseBuildVersion(std::string_view text) noexcept;

// One installed file: where it comes from, where it goes and how it is judged.
struct ArtifactSpec {
    std::string role;
    std::string source;
    std::string destination;
    mode_t permissions = 0;
    std::optional<std::string> codeSigningIdentifier;  // the two signed programs only
    std::size_t maximumBytes = 0;
};

inline constexpr std::string_view kShellHelperRole = "shell-helper";
inline constexpr std::string_view kCommandRole = "command";
inline constexpr std::string_view kPluginRole = "zsh-plugin";
// The plugin compiled by zsh's zcompile, which zsh reads in the plugin's place while it is
// at least as new as the plugin and from the same zsh version. Installed right after the
// plugin, so that it is the newer of the two.
inline constexpr std::string_view kCompiledPluginRole = "zsh-plugin-compiled";
inline constexpr std::string_view kCompletionRole = "zsh-completion";
inline constexpr std::string_view kManifestRole = "manifest";

inline constexpr std::size_t kProgramCap = 67'108'864;
inline constexpr std::size_t kResourceCap = 2'097'152;
inline constexpr std::size_t kManifestCap = 1'048'576;
inline constexpr mode_t kManifestPermissions = 0600;

// The five specs, always in this order, which is also the order of staging, committing,
// verifying and of the receipt's list.
[[nodiscard]] std::vector<ArtifactSpec> makeArtifactSpecs(const InstallationSources& sources,
                                                          const InstallationPaths& paths);

// The folder of a path and its last component ("/a/b/c" gives "/a/b" and "c").
[[nodiscard]] std::string folderOf(std::string_view path);
[[nodiscard]] std::string lastComponentOf(std::string_view path);

}  // namespace hushwarden::installer
