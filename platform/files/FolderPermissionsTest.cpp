#include "platform/files/FolderPermissions.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using testing::TempDirectory;

bool isHexName(std::string_view name) { return name.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

// The folders the application reads, as it lays them out, every folder 0700 but those a case
// opens: each one open is named with its mode, in the order read, and nothing else there is.
TEST(FolderPermissions, NamesEachFolderReadThatIsOpenToOthers) {
    using Found = std::vector<std::pair<std::string, mode_t>>;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, mode_t>> modes;
        Found found;
    };
    const std::vector<Case> cases{
        {"all private", {}, {}},
        {"the root", {{"", 0777}}, {{"", 0777}}},
        {"a folder read", {{"/Keychain", 0750}}, {{"/Keychain", 0750}}},
        {"a folder read in one", {{"/Keychain/6869", 0755}}, {{"/Keychain/6869", 0755}}},
        {"two down the path", {{"/app/Audit", 0711}}, {{"/app/Audit", 0711}}},
        {"every one, in the order read", {{"/Keychain/6869", 0777}, {"/app", 0770}, {"", 0755}},
         {{"", 0755}, {"/app", 0770}, {"/Keychain/6869", 0777}}},
        {"a folder the person made", {{"/notes", 0755}, {"/Keychain/Notes", 0777}, {"/app/old", 0777}}, {}},
        {"a file is no folder", {{"/Keychain/6869/item", 0666}}, {}},
    };
    const FolderPermissions::Read read[] = {{""}, {"app"}, {"app/Audit"}, {"Keychain", isHexName}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory temp;
        const std::string root = temp / "Hushwarden";
        for (const char* folder : {"", "/app", "/app/Audit", "/app/old", "/Keychain", "/Keychain/6869",
                                   "/Keychain/Notes", "/notes"}) {
            testing::makeDirectory(root + folder, 0700);
        }
        testing::writeFile(root + "/Keychain/6869/item", "");
        for (const auto& [folder, mode] : c.modes) ASSERT_EQ(::chmod((root + folder).c_str(), mode), 0);
        std::vector<FolderPermissions::OpenFolder> expected;
        for (const auto& [folder, mode] : c.found) expected.push_back({root + folder, mode});
        EXPECT_EQ(FolderPermissions::foldersOpenToOthers(root, read), expected);
        EXPECT_EQ(FolderPermissions::foldersOpenToOthers(root + "/", read), expected) << "a trailing slash";
        ::chmod(root.c_str(), 0700);  // for the temporary folder's removal
    }
}

// A link in the data folder is not followed, nor is anything below it named: whatever it leads
// to is not the folder's, and the link is a cause of its own.
TEST(FolderPermissions, FollowsNoLink) {
    TempDirectory temp;
    const std::string root = temp / "Hushwarden";
    testing::makeDirectory(root, 0700);
    testing::makeDirectory(temp / "open", 0777);
    testing::makeDirectory(temp / "open/Audit", 0777);
    ::chmod((temp / "open").c_str(), 0777);
    ::chmod((temp / "open/Audit").c_str(), 0777);
    ASSERT_EQ(::symlink((temp / "open").c_str(), (root + "/app").c_str()), 0);
    const FolderPermissions::Read read[] = {{""}, {"app"}, {"app/Audit"}};
    EXPECT_TRUE(FolderPermissions::foldersOpenToOthers(root, read).empty());
    EXPECT_TRUE(FolderPermissions::foldersOpenToOthers(temp / "missing", read).empty());
}

// A folder another account owns is a cause chmod would not put right: it is not named, nor is
// any folder below it, though those are this account's and open.
TEST(FolderPermissions, NamesNothingInAFolderOfAnotherAccount) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account takes root";
    TempDirectory temp;
    const std::string root = temp / "Hushwarden";
    testing::makeDirectory(root, 0700);
    testing::makeDirectory(root + "/app", 0700);
    testing::makeDirectory(root + "/app/Audit", 0700);
    ASSERT_EQ(::chmod((root + "/app/Audit").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((root + "/app").c_str(), 0755), 0);
    ASSERT_EQ(::chown((root + "/app").c_str(), 65534, 65534), 0);
    const FolderPermissions::Read read[] = {{""}, {"app"}, {"app/Audit"}};
    EXPECT_TRUE(FolderPermissions::foldersOpenToOthers(root, read).empty());
    ASSERT_EQ(::chown((root + "/app").c_str(), ::geteuid(), ::getegid()), 0);
    EXPECT_EQ(FolderPermissions::foldersOpenToOthers(root, read),
              (std::vector<FolderPermissions::OpenFolder>{{root + "/app", 0755}, {root + "/app/Audit", 0777}}));
}

}  // namespace
}  // namespace hushwarden
