/*
 * Runs SafeFiles against real files, links and folders made in a temporary directory, and compares
 * what it returns, or the code it throws, with what each object calls for. The fixture opens one
 * private folder up front, and its tests then change the contents by path, behind the open
 * descriptor. The walk tests build their own trees instead, since there the folders on the way are
 * what is judged. Objects to be refused are mostly wrong in a single respect, so that a refusal
 * can be put down to it. Some cases hand an object to uid 65534, which takes root's rights.
 */
#include "platform/files/SafeFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/crypto/Sha256.h"
#include "tests/testkit/Bytes.h"
#include "tests/testkit/Errors.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using Code = SafeFilesError::Code;
using testing::TempDirectory;

using testing::bytesOf;

// Runs f and returns the SafeFilesError code it threw, or nothing when it did not throw.
template <class F>
std::optional<Code> thrownCode(F&& f) {
    return testing::thrownCode<SafeFilesError>(std::forward<F>(f));
}

using hushwarden::testing::entriesOf;

// The bytes of an open file, hashed from its start with pread; SafeFiles hashes nothing
// itself, so the tests bring the digest as a caller would.
Sha256Digest digestOf(const UniqueFd& fd) {
    Sha256 sha;
    unsigned char buffer[4096];
    off_t offset = 0;
    // The offset moves on by the count pread returned, not by the buffer size, so a short read
    // leaves no gap. A file of 5000 bytes gives 4096, then 904, then 0, which ends the loop.
    for (ssize_t n; (n = ::pread(fd.get(), buffer, sizeof buffer, offset)) > 0; offset += n) {
        sha.update(std::span<const unsigned char>(buffer, static_cast<std::size_t>(n)));
    }
    return sha.finish();
}

// The identity with the digest filled in, for use as an expectation that also covers the content.
// fd must be open, since the result of ofDescriptor is dereferenced unchecked.
FileIdentity identityWithDigest(const UniqueFd& fd) {
    FileIdentity identity = *FileIdentity::ofDescriptor(fd);
    identity.contentDigest = digestOf(fd);
    return identity;
}

using hushwarden::testing::modeOf;

// A private folder opened the way callers open it.
class SafeFilesTest : public ::testing::Test {
protected:
    // The folder has to exist before the walk, because openAbsoluteDirectory creates nothing
    // unless asked to.
    SafeFilesTest() {
        testing::makeDirectory(temp_ / "store", 0700);
        store_ = SafeFiles::openAbsoluteDirectory(temp_ / "store");
    }
    // An empty name gives the folder itself with a trailing slash, which is how the tests list its
    // entries.
    std::string path(const std::string& name) const { return temp_ / ("store/" + name); }

    // Declared before store_, so it is destroyed after it: the descriptor is closed before the
    // directory goes.
    TempDirectory temp_;
    UniqueFd store_;
};

// label becomes part of the test's name, so it may hold letters and digits only. name is a
// std::string and not a C string because one case carries a NUL.
struct NameCase {
    const char* label;
    std::string name;
    bool valid;
};

class NameRule : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameRule, AcceptsOnlyOneComponent) { EXPECT_EQ(SafeFiles::validName(GetParam().name), GetParam().valid); }

// The lengths sit on both sides of the limit: 255 bytes pass, 256 do not. The NUL case gives its
// length of 3 explicitly; without it the string would end at the NUL and become "a", a valid name.
INSTANTIATE_TEST_SUITE_P(
    Names, NameRule,
    ::testing::Values(NameCase{"Plain", "secret-catalog.lock", true}, NameCase{"Hidden", ".hidden", true},
                      NameCase{"ThreeDots", "...", true}, NameCase{"Empty", "", false}, NameCase{"Dot", ".", false},
                      NameCase{"DotDot", "..", false}, NameCase{"Slash", "a/b", false},
                      NameCase{"LeadingSlash", "/etc", false}, NameCase{"Nul", std::string("a\0b", 3), false},
                      NameCase{"Longest", std::string(255, 'n'), true},
                      NameCase{"TooLong", std::string(256, 'n'), false}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

// One object to put under the name "target" and the result of opening it. plant gets the full path
// of that name and the temporary directory around the store, where a link's target can be kept.
struct PlantedCase {
    const char* label;
    std::function<void(const std::string& target, const std::string& temp)> plant;
    std::optional<Code> expected;  // nullopt: opens
};

// The fixture is a plain Test, so the parameter has to come in through WithParamInterface and not
// through TestWithParam.
class PlantedDirectory : public SafeFilesTest, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedDirectory, OpensOnlyAPrivateFolderOfThatName) {
    // The object appears only after store_ was opened, so the open has to find it through the
    // descriptor at the time of the call.
    GetParam().plant(path("target"), temp_.path());
    EXPECT_EQ(thrownCode([&] { (void)SafeFiles::openDirectoryAt(store_, "target"); }), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, PlantedDirectory,
    ::testing::Values(
        PlantedCase{"Private", [](auto& planted, auto&) { testing::makeDirectory(planted, 0700); }, std::nullopt},
        PlantedCase{"Missing", [](auto&, auto&) {}, Code::notFound},
        PlantedCase{"GroupReadable", [](auto& planted, auto&) { testing::makeDirectory(planted, 0750); }, Code::unsafeObject},
        PlantedCase{"RegularFile", [](auto& planted, auto&) { testing::writeFile(planted, "", 0600); }, Code::unsafeObject},
        PlantedCase{"LinkToPrivateFolder",
                    [](auto& planted, auto& temp) {
                        // The target would pass if it were opened by its own name, so only the
                        // link can cause the refusal.
                        testing::makeDirectory(temp + "/elsewhere", 0700);
                        ASSERT_EQ(::symlink((temp + "/elsewhere").c_str(), planted.c_str()), 0);
                    },
                    Code::unsafeObject},
        PlantedCase{"OtherOwner",
                    [](auto& planted, auto&) {
                        testing::makeDirectory(planted, 0700);
                        // The mode stays 0700, which leaves the owner as the only fault. Without
                        // the right to change owners this assertion fails the case.
                        ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
                    },
                    Code::unsafeObject}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

TEST_F(SafeFilesTest, EnsureDirectoryCreatesPrivateAndNeverRepairs) {
    // With a umask of 0 nothing is masked out, so the mode checked below is exactly the one the
    // call asked for.
    const mode_t old = ::umask(0);  // the folder must not depend on the caller's umask
    const UniqueFd created = SafeFiles::ensureDirectoryAt(store_, "Keychain");
    ::umask(old);
    EXPECT_TRUE(created.valid());
    EXPECT_EQ(modeOf(path("Keychain")), 0700u);
    EXPECT_TRUE(SafeFiles::ensureDirectoryAt(store_, "Keychain").valid()) << "an existing private folder is fine";

    testing::makeDirectory(path("Shared"), 0755);
    EXPECT_EQ(thrownCode([&] { (void)SafeFiles::ensureDirectoryAt(store_, "Shared"); }), Code::unsafeObject);
    // The mode is read again after the refusal to show that the folder was left as it was and not
    // tightened to 0700.
    EXPECT_EQ(modeOf(path("Shared")), 0755u);
    // Nothing exists under "Open" yet, so it is the requested mode that is refused: 0755 holds
    // group and other bits.
    EXPECT_EQ(thrownCode([&] { (void)SafeFiles::ensureDirectoryAt(store_, "Open", 0755); }), Code::unsafeObject);
    EXPECT_EQ(thrownCode([&] { (void)SafeFiles::ensureDirectoryAt(store_, ".."); }), Code::invalidName);
}

// Builds one tree with a good path and several bad ones. Each inner folder is private, so when a
// walk through "group" or "foreign" is refused, the cause is the folder above it.
TEST(SafeFilesWalk, WalksFromRootWithoutLinksOrForeignWritableFolders) {
    TempDirectory temp;
    testing::makeDirectory(temp / "home", 0755);
    testing::makeDirectory(temp / "home/share", 0700);
    // Anyone may write here, but the sticky bit keeps other users from renaming or removing
    // "mine", so the walk may pass through.
    testing::makeDirectory(temp / "tmp", 01777);
    testing::makeDirectory(temp / "tmp/mine", 0700);
    ASSERT_EQ(::symlink((temp / "home").c_str(), (temp / "link").c_str()), 0);
    testing::makeDirectory(temp / "group", 0775);
    testing::makeDirectory(temp / "group/inner", 0700);
    testing::makeDirectory(temp / "foreign", 0755);
    ASSERT_EQ(::chown((temp / "foreign").c_str(), 65534, 65534), 0);
    testing::makeDirectory(temp / "foreign/inner", 0700);

    struct stat expected {};
    ASSERT_EQ(::stat((temp / "home/share").c_str(), &expected), 0);
    // The double and the trailing slash are empty components to be skipped. The inode then shows
    // that the walk ended at the same folder the kernel finds for the plain path.
    const UniqueFd share = SafeFiles::openAbsoluteDirectory(temp / "home//share/");
    struct stat got {};
    ASSERT_EQ(::fstat(share.get(), &got), 0);
    EXPECT_EQ(got.st_ino, expected.st_ino);
    EXPECT_TRUE(SafeFiles::openAbsoluteDirectory(temp / "tmp/mine").valid()) << "a sticky folder is a safe step";
    EXPECT_TRUE(SafeFiles::openAbsoluteDirectory("/").valid());

    const auto walk = [](const std::string& p) { return thrownCode([&] { (void)SafeFiles::openAbsoluteDirectory(p); }); };
    // The link leads to "home", which passes when it is walked directly, so the link alone is
    // refused.
    EXPECT_EQ(walk(temp / "link/share"), Code::unsafeObject);
    EXPECT_EQ(walk(temp / "group/inner"), Code::unsafeObject);
    EXPECT_EQ(walk(temp / "foreign/inner"), Code::unsafeObject);
    EXPECT_EQ(walk(temp / "home/missing"), Code::notFound);
    // The path would resolve to an existing folder, so the code shows that ".." is refused as a
    // name before any lookup could succeed.
    EXPECT_EQ(walk(temp / "home/../home"), Code::invalidName);
    EXPECT_EQ(walk("relative/path"), Code::invalidName);
    EXPECT_EQ(walk(""), Code::invalidName);
}

// The walk that follows links of root's or the user's: a link on the way is followed, as
// a home under /home -> usr/home is, wherever it points (relative, absolute, through "..",
// through another link); one another account owns, a loop, or a link to a file is refused,
// and whatever it leads to is judged as any folder of the walk is.
TEST(SafeFilesWalk, FollowsOnlyLinksOfRootOrTheUser) {
    TempDirectory temp;
    testing::makeDirectory(temp / "usr", 0755);
    testing::makeDirectory(temp / "usr/home", 0755);
    testing::makeDirectory(temp / "usr/home/me", 0700);
    testing::makeDirectory(temp / "group", 0775);
    testing::makeDirectory(temp / "tmp", 01777);
    testing::writeFile(temp / "usr/file", "");
    // Takes the target first, as symlink does. The target is stored as plain text, so a relative
    // one is resolved from the folder the link sits in, not from temp.
    const auto link = [&](const std::string& target, const std::string& name) {
        ASSERT_EQ(::symlink(target.c_str(), (temp / name).c_str()), 0);
    };
    link("usr/home", "home");
    link(temp / "usr/home", "absolute");
    // Sits inside usr, so ".." leads to temp, then usr, "." stays there, and home is the real
    // folder.
    link("../usr/./home", "usr/up");
    link("home", "twice");
    link("loop", "loop");
    link("usr/file", "file");
    // The link itself has a good owner; the folder it leads to is group-writable and must still be
    // refused.
    link("group", "to-group");
    // Its target is a folder that other paths reach without trouble, so once the owner is changed
    // below, the owner is the only reason to refuse it.
    link("../usr/home", "tmp/planted");
    const bool root = ::geteuid() == 0;
    if (root) {
        // lchown changes the link itself, where chown would change the folder it leads to. Only
        // root can give it away, so for other users the case is left out of the refused list as
        // well.
        ASSERT_EQ(::lchown((temp / "tmp/planted").c_str(), 65534, 65534), 0);
    }

    struct stat expected {};
    ASSERT_EQ(::stat((temp / "usr/home/me").c_str(), &expected), 0);
    // Every spelling has to end at usr/home/me. In "home/../home/me" the link leads to usr/home,
    // ".." steps back to usr, and the second home is then the real folder and no longer the link.
    for (const char* path : {"home/me", "absolute/me", "usr/up/me", "twice/me", "home/../home/me", "home/me/"}) {
        SCOPED_TRACE(path);
        // Declared outside the lambda so that the descriptor stays open for the fstat below.
        UniqueFd found;
        EXPECT_EQ(thrownCode([&] { found = SafeFiles::openAbsoluteDirectoryThroughOwnLinks(temp / path); }),
                  std::nullopt);
        struct stat got {};
        ASSERT_EQ(::fstat(found.get(), &got), 0);
        EXPECT_EQ(got.st_ino, expected.st_ino);
    }
    struct Refused {
        const char* path;
        Code code;
    };
    std::vector<Refused> refused{{"loop", Code::unsafeObject}, {"file", Code::unsafeObject},
                                 {"to-group", Code::unsafeObject}, {"home/missing", Code::notFound}};
    // Without root the link still belongs to this user and would rightly be followed.
    if (root) refused.push_back({"tmp/planted/me", Code::unsafeObject});
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(thrownCode([&] { (void)SafeFiles::openAbsoluteDirectoryThroughOwnLinks(temp / r.path); }), r.code);
    }
    // With create, a missing folder is made where the link leads.
    EXPECT_TRUE(SafeFiles::openAbsoluteDirectoryThroughOwnLinks(temp / "home/me/.cache",
                                                                SafeFiles::MissingFolders::create).valid());
    // Looked up by its real path, which shows that the folder was made behind the link.
    EXPECT_EQ(modeOf(temp / "usr/home/me/.cache"), 0700u);
}

TEST(SafeFilesWalk, CreatesMissingFoldersPrivately) {
    TempDirectory temp;
    // Both components are missing, so the walk has to create one and then continue inside it.
    const UniqueFd made = SafeFiles::openAbsoluteDirectory(temp / ".local/share", SafeFiles::MissingFolders::create);
    EXPECT_TRUE(made.valid());
    EXPECT_EQ(modeOf(temp / ".local"), 0700u);
    EXPECT_EQ(modeOf(temp / ".local/share"), 0700u);
    // A planted link is refused, not created around.
    ASSERT_EQ(::symlink("/", (temp / "planted").c_str()), 0);
    // Were the link followed, "x" would be created in the root folder.
    EXPECT_EQ(thrownCode([&] {
                  (void)SafeFiles::openAbsoluteDirectory(temp / "planted/x", SafeFiles::MissingFolders::create);
              }),
              Code::unsafeObject);
}

TEST_F(SafeFilesTest, OpensOnlyPrivateRegularFiles) {
    // A missing file is an ordinary result and no error, unlike a missing folder in
    // openDirectoryAt.
    EXPECT_EQ(SafeFiles::openRegularFileIfExists(store_, "absent"), std::nullopt);

    testing::writeFile(path("item"), "value", 0600);
    auto item = SafeFiles::openRegularFileIfExists(store_, "item");
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(SafeFiles::readCapped(*item, 64).exposeText(), "value");

    // Private and with a single name, so it would pass if opened directly; only the link to it is
    // at fault.
    testing::writeFile(temp_ / "outside", "planted", 0600);
    ASSERT_EQ(::symlink((temp_ / "outside").c_str(), path("link").c_str()), 0);
    testing::writeFile(path("shared"), "x", 0644);
    testing::writeFile(path("linked"), "x", 0600);
    // The second name raises the link count to 2 while the mode stays 0600. It lies outside the
    // store, where a look at the store's entries would not show it.
    ASSERT_EQ(::link(path("linked").c_str(), (temp_ / "second-name").c_str()), 0);
    // A FIFO would block a plain open forever; O_NONBLOCK lets the judgement refuse it.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    testing::makeDirectory(path("folder"), 0700);
    for (const char* name : {"link", "shared", "linked", "fifo", "folder"}) {
        EXPECT_EQ(thrownCode([&] { (void)SafeFiles::openRegularFileIfExists(store_, name); }), Code::unsafeObject)
            << name;
    }
    // That file exists, written above, so the code comes from the "/" in the name and not from a
    // failed lookup.
    EXPECT_EQ(thrownCode([&] { (void)SafeFiles::openRegularFileIfExists(store_, "../outside"); }), Code::invalidName);
}

TEST_F(SafeFilesTest, ReadStopsAtTheCap) {
    const std::string big(100'000, 'b');
    testing::writeFile(path("big"), big, 0600);
    testing::writeFile(path("empty"), "", 0600);
    // Opens the file anew for each read, because reading starts at the descriptor's position and
    // an earlier read would have moved it.
    const auto read = [&](const char* name, std::size_t cap) {
        auto fd = SafeFiles::openRegularFileIfExists(store_, name);
        return SafeFiles::readCapped(*fd, cap);
    };
    EXPECT_EQ(read("big", big.size()).exposeText(), big) << "exactly the cap is allowed";
    // The cap is 99,999 here, so the one extra byte that may be read is enough to tell that the
    // file is too long.
    EXPECT_EQ(thrownCode([&] { (void)read("big", big.size() - 1); }), Code::tooLarge);
    EXPECT_EQ(thrownCode([&] { (void)read("big", 0); }), Code::tooLarge);
    // A cap of 0 still accepts a file that holds nothing.
    EXPECT_TRUE(read("empty", 0).empty());

    // From the current position on, as the caller left it.
    auto fd = SafeFiles::openRegularFileIfExists(store_, "big");
    // Leaves 10 of the 100,000 bytes, exactly the cap used next. A read that went back to the
    // start would end in tooLarge.
    ASSERT_EQ(::lseek(fd->get(), 99'990, SEEK_SET), 99'990);
    EXPECT_EQ(SafeFiles::readCapped(*fd, 10).size(), 10u);
}

// The two writes carry different bytes, so an overwrite by the refused one would show in the
// content.
TEST_F(SafeFilesTest, AddOnlyRefusesAnExistingName) {
    SafeFiles::writeFileAtomically(store_, "item", bytesOf("first"), 0600, SafeFiles::ReplaceMode::addOnly);
    EXPECT_EQ(testing::readFile(path("item")), "first");
    EXPECT_EQ(modeOf(path("item")), 0600u);

    EXPECT_EQ(thrownCode([&] {
                  SafeFiles::writeFileAtomically(store_, "item", bytesOf("second"), 0600,
                                                 SafeFiles::ReplaceMode::addOnly);
              }),
              Code::alreadyExists);
    EXPECT_EQ(testing::readFile(path("item")), "first");
    EXPECT_THAT(entriesOf(path("")), ::testing::ElementsAre("item")) << "the temporary was removed";
}

TEST_F(SafeFilesTest, RemoveTemporariesTakesOnlyLeftoversOfAtomicWrites) {
    testing::writeFile(path("item"), "kept", 0600);
    testing::writeFile(path(".hwtmp-0011223344556677"), "half written", 0600);
    // The loose mode does not spare it: a leftover is picked by its name and not judged for
    // privacy.
    testing::writeFile(path(".hwtmp-8899aabbccddeeff"), "", 0644);
    // A leading dot alone does not make a name a temporary.
    testing::writeFile(path(".hidden"), "kept", 0600);
    ASSERT_EQ(::symlinkat("item", store_.get(), ".hwtmp-link"), 0);
    testing::makeDirectory(path(".hwtmp-folder"), 0700);
    testing::writeFile(path(".hwtmp-folder/inside"), "kept", 0600);

    // The three are the two files and the link; the folder has the prefix too but is not counted.
    EXPECT_EQ(SafeFiles::removeTemporaries(store_), 3U);
    // The link itself went, not what it named; a folder is never a temporary of ours.
    EXPECT_THAT(entriesOf(path("")), ::testing::UnorderedElementsAre("item", ".hidden", ".hwtmp-folder"));
    EXPECT_EQ(testing::readFile(path("item")), "kept");
    EXPECT_EQ(testing::readFile(path(".hwtmp-folder/inside")), "kept");
    EXPECT_EQ(SafeFiles::removeTemporaries(store_), 0U);
}

TEST_F(SafeFilesTest, ReplaceSwapsInANewFileWithTheExactMode) {
    testing::writeFile(path("tool"), "old", 0600);
    struct stat before {};
    ASSERT_EQ(::stat(path("tool").c_str(), &before), 0);

    // A umask of 077 would cut 0755 down to 0700 if the mode were given only when the file is
    // created, so the exact mode has to be set separately.
    const mode_t old = ::umask(077);
    SafeFiles::writeFileAtomically(store_, "tool", bytesOf("new"), 0755, SafeFiles::ReplaceMode::replace);
    ::umask(old);

    struct stat after {};
    ASSERT_EQ(::stat(path("tool").c_str(), &after), 0);
    EXPECT_EQ(testing::readFile(path("tool")), "new");
    EXPECT_EQ(after.st_mode & 07777, 0755u);
    // The old file keeps its inode until the rename, so the temporary made before that cannot have
    // been given the same number.
    EXPECT_NE(after.st_ino, before.st_ino) << "a reader holding the old file never sees a half-written one";

    // In this mode a name that does not exist yet is no error.
    SafeFiles::writeFileAtomically(store_, "fresh", bytesOf("x"), 0600, SafeFiles::ReplaceMode::replace);
    EXPECT_EQ(testing::readFile(path("fresh")), "x");
    EXPECT_EQ(thrownCode([&] {
                  SafeFiles::writeFileAtomically(store_, "a/b", bytesOf("x"), 0600, SafeFiles::ReplaceMode::replace);
              }),
              Code::invalidName);
}

TEST_F(SafeFilesTest, ReplaceAndRemoveRecheckTheIdentity) {
    testing::writeFile(path("item"), "v1", 0600);
    auto fd = SafeFiles::openRegularFileIfExists(store_, "item");
    const FileIdentity judged = identityWithDigest(*fd);
    EXPECT_EQ(identityWithDigest(*fd), judged);
    EXPECT_NE(*FileIdentity::ofDescriptor(*fd), judged) << "a known digest is never taken on trust";

    // Someone rewrites the file after we judged it.
    testing::writeFile(path("item"), "v2", 0600);
    // Kept as a lambda because the same outdated expectation is tried again after the file is
    // swapped for a link.
    const auto stale = [&] {
        SafeFiles::writeFileAtomically(store_, "item", bytesOf("v3"), 0600, SafeFiles::ReplaceMode::replace, judged,
                                       digestOf);
    };
    EXPECT_EQ(thrownCode(stale), Code::changed);
    EXPECT_EQ(thrownCode([&] { (void)SafeFiles::removeFileAt(store_, "item", judged, digestOf); }), Code::changed);
    EXPECT_EQ(testing::readFile(path("item")), "v2");
    EXPECT_THAT(entriesOf(path("")), ::testing::ElementsAre("item"));

    // A symbolic link swapped in for the file is a change too.
    ASSERT_EQ(::rename(path("item").c_str(), (temp_ / "moved").c_str()), 0);
    ASSERT_EQ(::symlink((temp_ / "moved").c_str(), path("item").c_str()), 0);
    EXPECT_EQ(thrownCode(stale), Code::changed);
    ASSERT_EQ(::unlink(path("item").c_str()), 0);

    testing::writeFile(path("item"), "v4", 0600);
    auto current = SafeFiles::openRegularFileIfExists(store_, "item");
    const FileIdentity fresh = identityWithDigest(*current);
    // Without a way to hash the current bytes, an expected digest cannot be confirmed.
    EXPECT_EQ(thrownCode([&] {
                  SafeFiles::writeFileAtomically(store_, "item", bytesOf("v5"), 0600, SafeFiles::ReplaceMode::replace,
                                                 fresh);
              }),
              Code::changed);
    EXPECT_EQ(testing::readFile(path("item")), "v4");
    // The same expectation now passes with digestOf supplied, which also shows that the refused
    // attempt left the file alone.
    SafeFiles::writeFileAtomically(store_, "item", bytesOf("v5"), 0600, SafeFiles::ReplaceMode::replace, fresh,
                                   digestOf);
    EXPECT_EQ(testing::readFile(path("item")), "v5");

    auto last = SafeFiles::openRegularFileIfExists(store_, "item");
    // The write put a new file under the name, so the identity is taken afresh. It carries no
    // digest, so no digestOf is needed.
    EXPECT_TRUE(SafeFiles::removeFileAt(store_, "item", FileIdentity::ofDescriptor(*last)));
    EXPECT_FALSE(SafeFiles::removeFileAt(store_, "item"));
    EXPECT_TRUE(entriesOf(path("")).empty());
}

// Both names contain "canary", so one search of the message reveals a leaked name, whether the
// failure was a judgement or a system call.
TEST(SafeFilesErrorText, CarriesNoNameButKeepsErrno) {
    TempDirectory temp;
    testing::makeDirectory(temp / "canary-7f3a", 0755);
    const UniqueFd root = SafeFiles::openAbsoluteDirectory(temp.path());
    try {
        (void)SafeFiles::openDirectoryAt(root, "canary-7f3a");
        FAIL() << "opened a shared folder";
    } catch (const SafeFilesError& e) {
        EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("canary")));
        EXPECT_EQ(e.code(), Code::unsafeObject);
    }
    try {
        (void)SafeFiles::openDirectoryAt(root, "missing-canary");
        FAIL() << "opened a missing folder";
    } catch (const SafeFilesError& e) {
        EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("canary")));
        // The number is kept beside the message, so a caller can still tell what the system
        // reported.
        EXPECT_EQ(e.systemError(), ENOENT);
    }
}

}  // namespace
}  // namespace hushwarden
