/*
 * Checks how folders and records are resolved, ordered, validated, coded as JSON and shown to a
 * person. Cases are mostly tables run in a loop that prints the failing input, and codeOf turns a
 * throw into a value so a loop can compare it. Resolving folders works on a real temporary tree
 * with symbolic links, and shell words are run through zsh and bash in a forked child. The list,
 * policy, JSON and abbreviation tests use invented paths and numbers and need nothing on disk.
 */
#include "core/model/VariableRecords.h"
#include "core/model/DataFolderText.h"
#include "core/model/ShellWord.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/testkit/Errors.h"

#include "core/model/CanonicalJson.h"
#include "core/model/HushwardenError.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using testing::TempDirectory;
using Code = HushwardenError::Code;

// The case a call throws; nullopt when it returns normally.
template <class Action>
std::optional<Code> codeOf(Action&& action) {
    return testing::thrownCode<HushwardenError>(std::forward<Action>(action));
}

// Goes through the constructor that checks nothing, so a test can hold a relative path, an
// overlong one or a made-up inode and leave the refusal to the code under test.
ScopedDirectory dir(const std::string& path, std::uint64_t device, std::uint64_t inode) {
    return ScopedDirectory(path, device, inode);
}

// A failed stat marks the test failed but does not stop it; the caller then goes on with the
// zeroed struct. stat follows symbolic links, so a link yields the numbers of its target.
struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// GoogleTest builds a new fixture for each test, so links one test adds to `home` are not seen by
// the other. The leading `::` names GoogleTest's namespace, whatever `testing` alone means inside
// hushwarden.
class ResolvingUserPath : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so no case is judged against a
    // half-built tree.
    void SetUp() override {
        testing::makeDirectory(home / "projects");
        testing::makeDirectory(home / "projects/app");
        testing::writeFile(home / "file.txt", "x");
        ASSERT_EQ(::symlink((home / "projects/app").c_str(), (home / "link").c_str()), 0);
        // symlink takes the target first and does not ask that it exists. Nothing creates
        // "missing", so the link is there but leads nowhere.
        ASSERT_EQ(::symlink((home / "missing").c_str(), (home / "dangling").c_str()), 0);
    }
    // Its path is compared with resolved results, so it must hold no symbolic link itself, or the
    // "~" case would fail.
    TempDirectory home;
};

TEST_F(ResolvingUserPath, ExpandsHomeAndResolvesLinksToTheFolderItself) {
    const struct stat app = statOf(home / "projects/app");
    // The expected form of "/tmp/../var" is asked of realpath because /var may itself be a link on
    // some systems; the unique_ptr frees the buffer realpath allocates when given nullptr. In
    // "projects//./app/" the doubled separator, the "." and the trailing slash all vanish.
    const struct {
        std::string typed;
        std::string expectedPath;
    } cases[] = {
        {"~", home.path()},
        {"~/", home.path()},
        {"~/projects/app", home / "projects/app"},
        {home / "projects//./app/", home / "projects/app"},
        {home / "link", home / "projects/app"},
        // ".." is removed before links resolve: "link/.." is the folder holding the link.
        {home / "link/..", home.path()},
        {"/tmp/../var", std::string(std::unique_ptr<char, decltype(&std::free)>(::realpath("/var", nullptr), &std::free).get())},
    };
    for (const auto& c : cases) {
        const ScopedDirectory resolved = ScopedDirectory::resolvingUserPath(c.typed, home.path());
        EXPECT_EQ(resolved.canonicalPath, c.expectedPath) << c.typed;
        // The identity is read from the expected path, not the typed one, so a result with the
        // right text but the numbers of another folder still fails. The casts bring the platform's
        // own device and inode types to the record's 64-bit fields.
        const struct stat st = statOf(c.expectedPath);
        EXPECT_EQ(resolved.deviceID, static_cast<std::uint64_t>(st.st_dev)) << c.typed;
        EXPECT_EQ(resolved.inode, static_cast<std::uint64_t>(st.st_ino)) << c.typed;
    }
    EXPECT_EQ(ScopedDirectory::resolvingUserPath(home / "link", home.path()).inode, app.st_ino);
}

TEST_F(ResolvingUserPath, RefusesWhatIsNotAnExistingFolder) {
    // The second entry is a slash and 4096 letters, 4097 bytes, one over the limit. The entry with
    // eight ".." reaches the root from a home up to eight folders deep, since surplus ".." stay at
    // the root, and so ends at /proc/self/cwd.
    const std::string refused[] = {
        "",
        "/" + std::string(4096, 'a'),
        home / "projects\tapp",
        home / "projects\x7f",
        "~root",
        "~root/x",
        "src/x",
        home / "file.txt",
        home / "dangling",
        home / "nothing-here",
        // What each process sees of itself: resolved here, it is this process's folder.
        "/proc/self/cwd",
        "/proc",
        "/dev/fd/0",
        "/dev/./fd/0",
        "/tmp/../proc/self/cwd",
        "//proc/self/root",
        "/dev/stdin",
        "~/../../../../../../../../proc/self/cwd",
        home / "self-link",
        // A link out of it again: this process's own folder, found through /proc.
        home / "cwd-link",
    };
    // Both links must exist before the loop. Without them their two entries would still be
    // refused, but merely as missing paths, and the links into /proc would go untested.
    ASSERT_EQ(::symlink("/proc/self", (home / "self-link").c_str()), 0);
    ASSERT_EQ(::symlink("/proc/self/cwd", (home / "cwd-link").c_str()), 0);
    for (const auto& typed : refused) {
        EXPECT_EQ(codeOf([&] { (void)ScopedDirectory::resolvingUserPath(typed, home.path()); }),
                  Code::invalidScopedDirectory)
            << typed;
    }
}

TEST(ScopedDirectory, IdIsDeviceColonInode) {
    EXPECT_EQ(dir("/a", 5, 77).id(), "5:77");
    // The largest 64-bit value shows that the device is printed unsigned; a signed conversion
    // would give "-1:1".
    EXPECT_EQ(dir("/a", 18446744073709551615ull, 1).id(), "18446744073709551615:1");
}

TEST(SecretAccessPolicy, CanonicalListSortsAndRefusesDuplicates) {
    // The path decides first: "/a" is a prefix of "/ab", and "/ab" comes before "/b". Sorting by
    // device and inode instead would give (0,9), (1,2), (1,3), which puts "/b" ahead of "/ab".
    const auto sorted = SecretAccessPolicy::canonicalDirectories({dir("/b", 1, 2), dir("/ab", 1, 3), dir("/a", 0, 9)});
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted[0], dir("/a", 0, 9));
    EXPECT_EQ(sorted[1], dir("/ab", 1, 3));
    EXPECT_EQ(sorted[2], dir("/b", 1, 2));
    // Composed and decomposed forms of one path are one path.
    EXPECT_EQ(codeOf([] { SecretAccessPolicy::canonicalDirectories({dir("/caf\xC3\xA9", 1, 1), dir("/cafe\xCC\x81", 1, 2)}); }),
              Code::invalidScopedDirectory);

    std::vector<ScopedDirectory> many;
    // Paths and inodes all differ, from "/d0" with 0 to "/d32" with 32, so the count of 33 is the
    // one reason to refuse this list.
    for (std::uint64_t i = 0; i < 33; ++i) many.push_back(dir("/d" + std::to_string(i), 1, i));
    // After the empty and the overlong list come one path with two inodes, then two paths with one
    // device and inode: either kind of clash alone is enough.
    const std::vector<std::vector<ScopedDirectory>> refused = {
        {},
        many,
        {dir("/a", 1, 1), dir("/a", 1, 2)},
        {dir("/a", 1, 1), dir("/b", 1, 1)},
    };
    for (const auto& list : refused) {
        EXPECT_EQ(codeOf([&] { SecretAccessPolicy::canonicalDirectories(list); }), Code::invalidScopedDirectory);
    }
    // `refused` holds its own copy, so shortening `many` leaves the 33-folder case alone and gives
    // the largest accepted list. It is not in canonical order, as "/d10" sorts before "/d2", and
    // is accepted because this call sorts.
    many.pop_back();
    EXPECT_EQ(SecretAccessPolicy::canonicalDirectories(many).size(), 32u);
}

TEST(SecretAccessPolicy, ValidateNeedsCanonicalOrderAndStorablePaths) {
    EXPECT_NO_THROW(SecretAccessPolicy::global().validate());
    EXPECT_NO_THROW(SecretAccessPolicy::exactDirectories({dir("/a", 1, 1), dir("/b", 1, 2)}).validate());
    // The first list holds two good folders in the wrong order: validate() refuses it where
    // canonicalDirectories would sort it.
    const std::vector<std::vector<ScopedDirectory>> refused = {
        {dir("/b", 1, 2), dir("/a", 1, 1)},
        {dir("relative", 1, 1)},
        {dir("/" + std::string(4096, 'a'), 1, 1)},
        {dir("/a\nb", 1, 1)},
        {},
    };
    for (const auto& list : refused) {
        EXPECT_EQ(codeOf([&] { SecretAccessPolicy::exactDirectories(list).validate(); }), Code::invalidScopedDirectory);
        // Encoding must refuse the same lists, so a policy that may not be stored cannot leave as
        // JSON either.
        EXPECT_EQ(codeOf([&] { (void)toJson(SecretAccessPolicy::exactDirectories(list)); }), Code::invalidScopedDirectory);
    }
    // A slash and 4095 letters make exactly 4096 bytes, the longest path allowed.
    EXPECT_NO_THROW(SecretAccessPolicy::exactDirectories({dir("/" + std::string(4095, 'a'), 1, 1)}).validate());
    // Equality does not sort, so the same two folders in another order make a different policy.
    EXPECT_FALSE(SecretAccessPolicy::exactDirectories({dir("/a", 1, 1), dir("/b", 1, 2)}) ==
                 SecretAccessPolicy::exactDirectories({dir("/b", 1, 2), dir("/a", 1, 1)}));
}

// Leaves note, expiry, active flag and revision at their defaults, which the first JSON test
// relies on to see what is left out. The single folder is already a canonical list, so encoding
// accepts it.
SecretMetadata sampleRecord() {
    SecretMetadata record;
    record.id = *Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    record.name = "SERVICE_API_TOKEN";
    // A quarter is exact in binary floating point, so the number can be expected in the text digit
    // for digit.
    record.createdAt = Date(725846400.25);
    record.accessPolicy = SecretAccessPolicy::exactDirectories({dir("/srv/app", 2049, 42)});
    return record;
}

TEST(SecretMetadataJson, WritesOnlyWhatTheRecordHolds) {
    SecretMetadata record = sampleRecord();
    // Compared as text, so member order counts too. The revision is written even at its default of
    // 1, while an active record has no "isActive" member.
    EXPECT_EQ(CanonicalJson::encode(toJson(record)),
              R"({"accessPolicy":{"directories":[{"canonicalPath":"/srv/app","deviceID":2049,"inode":42}],)"
              R"("kind":"exactDirectories"},"createdAt":725846400.25,"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",)"
              R"("name":"SERVICE_API_TOKEN","recordRevision":1})");

    record.isActive = false;
    record.note = "prod";
    record.expiresAt = Date(725846500);
    record.accessPolicy = SecretAccessPolicy::global();
    // This value does not fit a double, which would round it up to 18446744073709551616, so the
    // exact digits show that the revision stays an integer.
    record.recordRevision = 18446744073709551615ull;
    EXPECT_EQ(CanonicalJson::encode(toJson(record)),
              R"({"accessPolicy":{"kind":"global"},"createdAt":725846400.25,"expiresAt":725846500,)"
              R"("id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","isActive":false,"name":"SERVICE_API_TOKEN",)"
              R"("note":"prod","recordRevision":18446744073709551615})");
    EXPECT_EQ(secretMetadataFromJson(toJson(record)), record);
}

TEST(SecretMetadataJson, ReadsDefaultsAndReordersFolders) {
    // The id is in lower case and comes back in upper case below; "extra" stands for a member the
    // reader does not know.
    const auto minimal = CanonicalJson::parse(
        R"({"id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","name":"A","createdAt":0,"extra":[1]})");
    const SecretMetadata record = secretMetadataFromJson(minimal);
    EXPECT_TRUE(record.accessPolicy.isGlobal());
    EXPECT_TRUE(record.isActive);
    EXPECT_EQ(record.recordRevision, 1u);
    EXPECT_FALSE(record.isLegacy);
    EXPECT_EQ(record.id.uuidString(), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

    // The inodes 2 and 3 are already in rising order, so only sorting by path puts "/a" first.
    const auto policy = accessPolicyFromJson(CanonicalJson::parse(
        R"({"kind":"exactDirectories","directories":[{"canonicalPath":"/b","deviceID":1,"inode":2},)"
        R"({"canonicalPath":"/a","deviceID":1,"inode":3}]})"));
    ASSERT_EQ(policy.directories().size(), 2u);
    EXPECT_EQ(policy.directories()[0].canonicalPath, "/a");
    // The element 1 is no folder, yet nothing is thrown: for a global policy the list is not
    // decoded.
    EXPECT_TRUE(accessPolicyFromJson(CanonicalJson::parse(R"({"kind":"global","directories":[1]})")).isGlobal());
}

TEST(SecretMetadataJson, RefusesMalformedForms) {
    // Each text is well-formed JSON, so the fault lies in the shape of the record. A missing
    // "directories" member belongs here, while an empty list is the other error, checked below.
    const char* malformed[] = {
        R"([])",
        R"({"name":"A","createdAt":0})",
        R"({"id":"not-a-uuid","name":"A","createdAt":0})",
        R"({"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","name":1,"createdAt":0})",
        R"({"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","name":"A","createdAt":"today"})",
        R"({"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","name":"A","createdAt":0,"recordRevision":-1})",
        R"({"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","name":"A","createdAt":0,"recordRevision":1.5})",
        R"({"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","name":"A","createdAt":0,"isActive":"yes"})",
        R"({"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","name":"A","createdAt":0,"accessPolicy":{"kind":"other"}})",
        R"({"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","name":"A","createdAt":0,"accessPolicy":{"kind":"exactDirectories"}})",
    };
    for (const char* text : malformed) {
        EXPECT_THROW((void)secretMetadataFromJson(CanonicalJson::parse(text)), JsonDecodeError) << text;
    }
    // A structurally sound but empty or duplicated folder list is a folder error.
    EXPECT_EQ(codeOf([] { (void)accessPolicyFromJson(CanonicalJson::parse(R"({"kind":"exactDirectories","directories":[]})")); }),
              Code::invalidScopedDirectory);
}

TEST(UserPathPresentation, Abbreviates) {
    const struct {
        const char* path;
        const char* home;
        const char* expected;
    } cases[] = {
        {"/home/ann", "/home/ann", "~"},
        {"/home/ann/src/app", "/home/ann", "~/src/app"},
        {"/home/ann/src", "/home/ann/", "~/src"},
        {"/home/anna/src", "/home/ann", "/home/anna/src"},
        {"/srv", "/home/ann", "/srv"},
        {"/home/ann", "/", "/home/ann"},
        {"ann/src", "ann", "ann/src"},  // a home that is not absolute names no folder
        // Text, not bytes: the same name composed (NFC) or decomposed (NFD) on either side.
        {"/home/jos\u00e9", "/home/jose\u0301", "~"},
        {"/home/jose\u0301/src", "/home/jos\u00e9", "~/src"},
        {"/home/jos\u00e9/caf\u00e9", "/home/jose\u0301/", "~/caf\u00e9"},
        {"/home/\u1100\u1161/x", "/home/\uac00", "~/x"},  // a Hangul syllable and its jamo
        // Text that only looks alike is not home, nor is a home followed by a mark.
        {"/home/jose/src", "/home/jos\u00e9", "/home/jose/src"},
        {"/home/jos\u00e9\u0301/src", "/home/jos\u00e9", "/home/jos\u00e9\u0301/src"},
        {"/home/ann/\u0301x", "/home/ann", "/home/ann/\u0301x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UserPathPresentation::abbreviatedPath(c.path, c.home), c.expected) << c.path;
    }
}

// What a shell makes of a word, with HOME at `home`: the text it prints for `print -r --`
// (zsh) or `printf %s` (bash).
std::string expandedByShell(const char* shell, const std::string& word, const std::string& home) {
    testing::Pipe out = testing::makePipe();
    // The word is pasted in without further quoting, so the shell itself has to parse it. Neither
    // command adds a line end, so the output can be compared byte for byte.
    const std::string script = std::string(shell) == "zsh" ? "print -rn -- " + word : "printf %s " + word;
    testing::ForkedChild child = testing::ForkedChild::start([&] {
        out.read.reset();
        // Must come before the exec, which keeps the descriptors: the shell then writes its
        // standard output into the pipe.
        if (::dup2(out.write.get(), STDOUT_FILENO) < 0) return 126;
        const std::string homeVariable = "HOME=" + home;
        // HOME is the whole environment, so the caller's own settings cannot change the result.
        // The array points into `homeVariable`, which has to live until the exec.
        char* const environment[] = {const_cast<char*>(homeVariable.c_str()), nullptr};
        // Both shells get `-f`, with different effects: zsh skips the user's startup files, bash
        // turns off file name expansion.
        const std::string program = std::string("/bin/") + shell;
        ::execle(program.c_str(), shell, "-f", "-c", script.c_str(), static_cast<char*>(nullptr), environment);
        // Reached only when the exec fails, for example because the shell is not installed in
        // /bin.
        return 127;
    });
    // The parent has to drop its write end first, or the read below would never see the end of the
    // output. Reading comes before waiting, since a child blocked on a full pipe would not exit.
    out.write.reset();
    std::string printed = testing::readAll(out.read);
    EXPECT_EQ(child.wait(), 0) << shell << " " << script;
    return printed;
}

// The word a person is told to paste names the folder meant, as zsh and bash read it: "~"
// expands to the home, nothing in a folder's name runs or splits, and what a terminal would
// act on (a line feed, a bidirectional override, an escape, bytes that are not UTF-8) is
// written as an escape the shell reads back, so the word shown is the word run.
TEST(ShellWord, WritesAPathAsOneWordAShellReadsBack) {
    const std::string home = "/home/ann";
    // "~/" stays outside the quotes because a quoted tilde is not expanded, and for the same
    // reason "~ann/x" is quoted whole. A single quote inside a name becomes '\'' : close, escaped
    // quote, open again. Names with control characters, overrides or broken UTF-8 use $'...' with
    // \xNN for those bytes.
    const struct {
        const char* shown;
        const char* word;
    } cases[] = {
        {"~/.local/share/Hushwarden/com.hushwarden.app", "~/.local/share/Hushwarden/com.hushwarden.app"},
        {"~", "~"},
        {"/srv/data", "/srv/data"},
        {"~/my data", "~/'my data'"},
        {"~/it's $(id) `id` *", "~/'it'\\''s $(id) `id` *'"},
        {"/srv/~ann", "'/srv/~ann'"},
        {"~ann/x", "'~ann/x'"},
        {"/srv/back\\slash", "'/srv/back\\slash'"},
        {"~/caf\u00e9 \u05d0", "~/'caf\u00e9 \u05d0'"},
        {"/srv/two\nlines", "$'/srv/two\\x0Alines'"},
        {"~/\u202Egnp.exe", "~/$'\\xE2\\x80\\xAEgnp.exe'"},
        {"/srv/it's\\\x1b[31m\t", "$'/srv/it\\'s\\\\\\x1B[31m\\x09'"},
        {"/srv/\xff\xc3", "$'/srv/\\xFF\\xC3'"},
    };
    for (const auto& c : cases) {
        const std::string word = shellWord(c.shown);
        EXPECT_EQ(word, c.word) << c.shown;
        std::string meant = c.shown;
        // Works out the expansion by hand: "~/my data" becomes "/home/ann/my data". "~ann/x" is
        // left alone, as it must reach the shell's output literally.
        if (meant == "~" || meant.starts_with("~/")) meant = home + meant.substr(1);
        for (const char* shell : {"zsh", "bash"}) {
            EXPECT_EQ(expandedByShell(shell, word, home), meant) << shell << " reading " << word;
        }
        // The byte is unsigned so that those of UTF-8 letters, 0x80 and up, pass the lower bound
        // instead of counting as negative.
        for (const unsigned char byte : word) EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << word;
        // The loop above lets this override through, since its three bytes are all above 0x7F, so
        // it is searched for as a whole.
        EXPECT_EQ(word.find("\u202E"), std::string::npos) << word;
    }
}

// What the sentence says other accounts can do follows the folder's mode: write with search
// lets them change what is in it, a read bit only list it (0755 and 0750 give no one a way to
// change it), a search bit alone only open what they can name, and write without search
// nothing yet.
TEST(DataFolderText, SaysWhatTheModeLetsOtherAccountsDo) {
    // Bits of group and others are not joined across the two: in 0721 the group may write without
    // search and others may search without writing, so neither can change anything and the search
    // bit decides. In 0762 the group's read bit outweighs write without search.
    const struct {
        mode_t mode;
        const char* what;
    } cases[] = {
        {0777, "add, remove or rename what is in it"},
        {0770, "add, remove or rename what is in it"},
        {0730, "add, remove or rename what is in it"},
        {0703, "add, remove or rename what is in it"},
        {0755, "list what is in it"},
        {0750, "list what is in it"},
        {0704, "list what is in it"},
        {0762, "list what is in it"},
        {0711, "open what is in it by name"},
        {0710, "open what is in it by name"},
        {0721, "open what is in it by name"},
        {0720, "change what is in it once they may also search it"},
        {0722, "change what is in it once they may also search it"},
    };
    for (const auto& c : cases) {
        const DataFolderText::ShownFolder folder{"~/.local/share/Hushwarden", c.mode};
        // The whole sentence is compared, so the folder must appear in the same short form both in
        // the statement and in the chmod command.
        EXPECT_EQ(DataFolderText::openToOthers({&folder, 1}),
                  "The permissions of Hushwarden's data folder ~/.local/share/Hushwarden are unsafe: other accounts "
                  "can " + std::string(c.what) + ", so Hushwarden does not use it. Run chmod 700 "
                  "~/.local/share/Hushwarden, then quit and open Hushwarden again.")
            << std::oct << c.mode;
    }
}

}  // namespace
}  // namespace hushwarden
