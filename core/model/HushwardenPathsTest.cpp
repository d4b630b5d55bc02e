/*
 * Compares every path of a layout with text written out in full, then checks that the static
 * functions give that same layout for the account's own home. Made-up homes keep most expectations
 * independent of the machine. Tests that depend on HOME, XDG_DATA_HOME or ZDOTDIR set them through
 * ScopedEnvironment locals, which must outlive the calls they influence.
 */
#include "core/model/HushwardenPaths.h"

#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/testkit/ScopedEnvironment.h"

namespace hushwarden {
namespace {

using hushwarden::testing::ScopedEnvironment;

// Cuts at the last slash and drops it: "/a/b" gives "/a". Text without a slash comes back whole,
// because rfind then gives npos.
std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

TEST(HushwardenPaths, LayoutOfAHomeNamesEveryPlace) {
    // The trailing slash is part of the test: no expected path has a double slash after "alice".
    const HushwardenPaths::Layout layout("/home/alice/");
    const std::string root = "/home/alice/.local/share/Hushwarden";
    const std::string app = root + "/com.hushwarden.app";
    // The names are spelled out here rather than taken from the HushwardenPaths constants, so
    // changing a constant fails the test.
    const std::pair<std::string, std::string> expected[] = {
        {layout.supportRootDirectory(), root},
        {layout.applicationSupportDirectory(), app},
        {layout.agentSocketPath(), app + "/agent.sock"},
        {layout.managementSocketPath(), app + "/management-v1.sock"},
        {layout.auditDirectoryPath(), app + "/Audit"},
        {layout.auditLogPath(), app + "/Audit/audit-v1.log"},
        {layout.secretCatalogLockPath(), app + "/secret-catalog.lock"},
        {layout.approvedTerminalsLockPath(), app + "/approved-terminals.lock"},
        {layout.instanceLockPath(), root + "/.application-instance.lock"},
        {layout.installationDirectoryPath(), app + "/Installation"},
        {layout.installationManifestPath(), app + "/Installation/manifest-v1.json"},
        {layout.installedShellHelperPath(), "/home/alice/.local/libexec/hush-warden/hush-warden-shell-helper"},
        {layout.installedCommandLineToolPath(), "/home/alice/.local/bin/hush-warden"},
        {layout.installedZshPluginPath(), "/home/alice/.config/hush-warden/hush-warden.plugin.zsh"},
        {layout.keychainDirectory(), root + "/Keychain"},
        {layout.deviceKeysDirectory(), root + "/DeviceKeys"},
    };
    for (const auto& [actual, want] : expected) EXPECT_EQ(actual, want);

    // The instance lock guards the per-application folder, so it lies beside it.
    EXPECT_EQ(parentOf(layout.instanceLockPath()), layout.supportRootDirectory());
    EXPECT_EQ(parentOf(layout.applicationSupportDirectory()), layout.supportRootDirectory());

    // Root is all trailing slash, yet the result must start with exactly one slash.
    EXPECT_EQ(HushwardenPaths::Layout("/").keychainDirectory(), "/.local/share/Hushwarden/Keychain");
    EXPECT_THROW(HushwardenPaths::Layout("home/alice"), HushwardenPathsError);
    EXPECT_THROW(HushwardenPaths::Layout(""), HushwardenPathsError);
}

TEST(HushwardenPaths, HomeComesFromTheAccountNotTheEnvironment) {
    const passwd* account = ::getpwuid(::getuid());
    ASSERT_NE(account, nullptr);
    // getpwuid hands out storage that a later account lookup may overwrite, so the home is copied
    // before the paths are asked for.
    const std::string accountHome = account->pw_dir;
    const std::string before = HushwardenPaths::instanceLockPath();
    {
        const ScopedEnvironment home("HOME", "/tmp/elsewhere");
        const ScopedEnvironment xdg("XDG_DATA_HOME", "/tmp/elsewhere/data");
        // The raw account entry goes through Layout too, so a trailing slash in it cannot cause a
        // mismatch.
        EXPECT_EQ(HushwardenPaths::homeDirectory(), HushwardenPaths::Layout(accountHome).home());
        EXPECT_EQ(HushwardenPaths::instanceLockPath(), before);
        EXPECT_EQ(HushwardenPaths::supportRootDirectory(),
                  HushwardenPaths::Layout(accountHome).supportRootDirectory());
        EXPECT_EQ(HushwardenPaths::agentSocketPath(), HushwardenPaths::Layout(accountHome).agentSocketPath());
    }
}

struct ZshrcCase {
    const char* label;
    const char* zdotdir;  // null: unset
    std::string expected;  // "CWD" stands for the current folder
};

class ZshrcRule : public ::testing::TestWithParam<ZshrcCase> {};

TEST_P(ZshrcRule, FollowsZdotdir) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // With /work as the current folder, "CWD/dots/.zshrc" becomes "/work/dots/.zshrc".
    std::string expected = GetParam().expected;
    if (expected.starts_with("CWD")) expected.replace(0, 3, cwd);

    EXPECT_EQ(HushwardenPaths::Layout("/home/alice").zshrcPath(GetParam().zdotdir), expected);

    // The static reads the real environment with the same rule.
    const ScopedEnvironment zdotdir("ZDOTDIR", GetParam().zdotdir);
    const std::string home = HushwardenPaths::homeDirectory();
    // "/home/alice" is 11 characters long, so substr(11) keeps "/.zshrc" with its slash and only
    // the home is exchanged. Values that come from ZDOTDIR stay as they are.
    const std::string forAccount = expected.starts_with("/home/alice/") ? home + expected.substr(11) : expected;
    EXPECT_EQ(HushwardenPaths::zshrcPath(), forAccount);
}

// Empty and unset both fall back to the home folder. "~/z" and " /tmp/z" do not begin with a
// slash, so both count as relative and land under the current folder.
INSTANTIATE_TEST_SUITE_P(
    Values, ZshrcRule,
    ::testing::Values(ZshrcCase{"Absolute", "/tmp/z", "/tmp/z/.zshrc"},
                      ZshrcCase{"TrailingSlash", "/tmp/z/", "/tmp/z/.zshrc"},
                      ZshrcCase{"Empty", "", "/home/alice/.zshrc"}, ZshrcCase{"Unset", nullptr, "/home/alice/.zshrc"},
                      ZshrcCase{"RelativeFromCurrentFolder", "dots", "CWD/dots/.zshrc"},
                      ZshrcCase{"TildeIsNotExpanded", "~/z", "CWD/~/z/.zshrc"},
                      ZshrcCase{"SpacesAreKept", " /tmp/z", "CWD/ /tmp/z/.zshrc"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

TEST(HushwardenApplicationIdentity, KnowsBothIdentifiersInOrder) {
    // ElementsAre checks count and order as well as content, so swapping the two identifiers
    // fails.
    EXPECT_THAT(HushwardenApplicationIdentity::knownBundleIdentifiers,
                ::testing::ElementsAre("com.hushwarden.app", "com.hushwarden.Hushwarden"));
    EXPECT_EQ(HushwardenPaths::applicationSupportName, HushwardenApplicationIdentity::bundleIdentifier);
}

}  // namespace
}  // namespace hushwarden
