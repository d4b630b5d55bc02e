#include "platform/files/FolderPermissions.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using testing::TempDirectory;

// A data folder laid out as the application keeps it, every folder 0700 but the one a case
// opens; the folder named is the one `chmod 700` puts right, parents before their contents.
TEST(FolderPermissions, NamesTheFirstDataFolderOpenToOthers) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, mode_t>> modes;
        std::optional<std::string> found;
    };
    const std::vector<Case> cases{
        {"all private", {}, std::nullopt},
        {"the root", {{"", 0777}}, ""},
        {"a folder in it", {{"/Keychain", 0777}}, "/Keychain"},
        {"a folder two down", {{"/Keychain/service", 0755}}, "/Keychain/service"},
        {"only group bits", {{"/com.hushwarden.app", 0710}}, "/com.hushwarden.app"},
        {"the parent before its content", {{"/Keychain/service", 0777}, {"/Keychain", 0750}}, "/Keychain"},
        {"in name order", {{"/com.hushwarden.app", 0777}, {"/Keychain", 0777}}, "/Keychain"},
        {"three down is not ours to walk", {{"/Keychain/service/deeper", 0777}}, std::nullopt},
        {"a file is no folder", {{"/Keychain/service/item", 0666}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory temp;
        const std::string root = temp / "Hushwarden";
        for (const char* folder : {"", "/Keychain", "/Keychain/service", "/Keychain/service/deeper",
                                   "/com.hushwarden.app"}) {
            testing::makeDirectory(root + folder, 0700);
        }
        testing::writeFile(root + "/Keychain/service/item", "");
        ::chmod((root + "/Keychain/service/item").c_str(), 0600);
        for (const auto& [folder, mode] : c.modes) ASSERT_EQ(::chmod((root + folder).c_str(), mode), 0);
        const std::optional<std::string> expected =
            c.found ? std::optional<std::string>(root + *c.found) : std::nullopt;
        EXPECT_EQ(FolderPermissions::firstFolderOpenToOthers(root), expected);
        EXPECT_EQ(FolderPermissions::firstFolderOpenToOthers(root + "/"), expected) << "a trailing slash";
        ::chmod(root.c_str(), 0700);  // for the temporary folder's removal
    }
}

// A link in the data folder is not followed: whatever it leads to is not the folder's.
TEST(FolderPermissions, FollowsNoLink) {
    TempDirectory temp;
    const std::string root = temp / "Hushwarden";
    testing::makeDirectory(root, 0700);
    testing::makeDirectory(temp / "open", 0777);
    ::chmod((temp / "open").c_str(), 0777);
    ASSERT_EQ(::symlink((temp / "open").c_str(), (root + "/Keychain").c_str()), 0);
    EXPECT_EQ(FolderPermissions::firstFolderOpenToOthers(root), std::nullopt);
    EXPECT_EQ(FolderPermissions::firstFolderOpenToOthers(temp / "missing"), std::nullopt);
}

}  // namespace
}  // namespace hushwarden
