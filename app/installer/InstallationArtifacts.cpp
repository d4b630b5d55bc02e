/*
 * Works out which bundle files an installation copies and where each one goes, without writing
 * anything. One path resolves the sources inside an application bundle and reads its version
 * values; the other derives the destinations from a home folder's layout. makeArtifactSpecs then
 * joins both into one ordered list, so both must be filled before it is called. Whatever is wrong
 * with the bundle, from an absent program to a malformed build number, ends in the same
 * missingBundledHelper error.
 */
#include "app/installer/InstallationArtifacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/model/HushwardenError.h"
#include "platform/base/UniqueFd.h"
#include "platform/base/SystemCalls.h"

namespace hushwarden::installer {

namespace {

constexpr std::size_t kInfoCap = 1'048'576;

[[noreturn]] void missingBundledHelper() {
    throw HushwardenError(HushwardenError::Code::missingBundledHelper);
}

// "The file manager reports that a file exists": anything at the path, links followed.
void requireExisting(const std::string& path) {
    struct stat status {};
    // Any stat failure counts as missing, so a dangling link or a folder that may not be searched
    // is refused too.
    if (::stat(path.c_str(), &status) != 0) missingBundledHelper();
}

}  // namespace

InstallationPaths InstallationPaths::of(const HushwardenPaths::Layout& layout) {
    InstallationPaths paths;
    paths.shellHelper = layout.installedShellHelperPath();
    paths.command = layout.installedCommandLineToolPath();
    paths.plugin = layout.installedZshPluginPath();
    // Both derived paths build on paths.plugin, so it must be set first: "/h/z/p.zsh" gives
    // "/h/z/p.zsh.zwc" and "/h/z/completions/_hush-warden".
    paths.compiledPlugin = paths.plugin + ".zwc";
    paths.completion = folderOf(paths.plugin) + "/completions/_hush-warden";
    paths.manifest = layout.installationManifestPath();
    return paths;
}

InstallationPaths InstallationPaths::defaults() { return of(HushwardenPaths::currentLayout()); }

std::optional<std::uint64_t> parseBuildVersion(std::string_view text) noexcept {
    // Only one sign is dropped: "+12" gives 12, "++12" fails at the second "+", and a lone "+" is
    // left empty and refused.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently. With value
        // 1844674407370955161, digit 5 just reaches UINT64_MAX and passes; digit 6 lowers the
        // limit to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

InstallationSources InstallationSources::fromApplicationBundle(std::string_view bundlePath) {
    const std::string bundle(bundlePath);
    InstallationSources sources;
    sources.shellHelper = bundle + "/Contents/Helpers/hush-warden-shell-helper";
    requireExisting(sources.shellHelper);
    sources.command = bundle + "/Contents/Helpers/hush-warden";
    requireExisting(sources.command);
    sources.plugin = bundle + "/Contents/Resources/hush-warden.plugin.zsh";
    requireExisting(sources.plugin);
    sources.compiledPlugin = sources.plugin + ".zwc";
    requireExisting(sources.compiledPlugin);
    sources.completion = bundle + "/Contents/Resources/_hush-warden";
    requireExisting(sources.completion);

    const std::string infoPath = bundle + "/Contents/Info.json";
    // O_NONBLOCK keeps a FIFO at this name from stalling the open; the S_ISREG test on the
    // descriptor then refuses it.
    const UniqueFd info(::open(infoPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (!info.valid() || ::fstat(info.get(), &status) != 0 || !S_ISREG(status.st_mode)) missingBundledHelper();
    std::string text;
    try {
        text = readAtMost(info, kInfoCap);
    } catch (const std::system_error&) {
        missingBundledHelper();
    }
    if (text.size() > kInfoCap) missingBundledHelper();
    // With exceptions off, malformed text yields a discarded value, which is no object and so
    // fails the next test.
    const nlohmann::json values = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!values.is_object()) missingBundledHelper();
    const auto version = values.find("CFBundleShortVersionString");
    const auto build = values.find("CFBundleVersion");
    // The type tests must precede get_ref and get, which throw nlohmann's own error on a mismatch.
    // A build number written as 42 instead of "42" is refused here.
    if (version == values.end() || !version->is_string() || build == values.end() || !build->is_string()) {
        missingBundledHelper();
    }
    const std::optional<std::uint64_t> buildNumber = parseBuildVersion(build->get_ref<const std::string&>());
    // Zero parses successfully, so it needs its own refusal.
    if (!buildNumber || *buildNumber == 0) missingBundledHelper();
    sources.applicationVersion = version->get<std::string>();
    sources.applicationBuildVersion = *buildNumber;
    return sources;
}

std::vector<ArtifactSpec> makeArtifactSpecs(const InstallationSources& sources, const InstallationPaths& paths) {
    return {
        {std::string(kShellHelperRole), sources.shellHelper, paths.shellHelper, 0700,
         "com.hushwarden.Hushwarden.shell-helper", kProgramCap},
        {std::string(kCommandRole), sources.command, paths.command, 0700, "com.hushwarden.Hushwarden.cli",
         kProgramCap},
        {std::string(kPluginRole), sources.plugin, paths.plugin, 0600, std::nullopt, kResourceCap},
        {std::string(kCompiledPluginRole), sources.compiledPlugin, paths.compiledPlugin, 0600, std::nullopt,
         kResourceCap},
        {std::string(kCompletionRole), sources.completion, paths.completion, 0600, std::nullopt, kResourceCap},
    };
}

std::string folderOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    // "a" gives ".", "/a" gives "/", and "/a/b/" gives "/a/b", as a trailing slash is not trimmed.
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

std::string lastComponentOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    // A path ending in "/" gives an empty name; one without a slash is returned whole.
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace hushwarden::installer
