/*
 * Runs the dotenv import against real files in a temporary directory: a plan is made from the
 * folder, checked again, its names are listed in ".env.warden" and its files are deleted. The
 * fixture writes two dotenv files before each of its tests, and a test then changes the folder, or
 * arms a scripted set of folder operations, between two steps to see which error code comes back
 * and what is left on disk. The folder is the shared state, so the statements of a test build on
 * each other and their order matters. A plan describes the files as they were when it was made, so
 * a test that rewrites them makes a new one before it expects success.
 */
#include "app/folders/DotEnvImporter.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "app/folders/FolderTestSupport.h"
#include "app/folders/ImportFolderWork.h"
#include "platform/files/ScriptedFolderOperations.h"
#include "tests/testkit/Attacks.h"
#include "tests/testkit/Errors.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using namespace hushwarden::testing;
using Code = DotEnvImportError::Code;
using Call = ScriptedFolderOperations::Call;

// The result is empty when the call throws nothing, so comparing it with std::nullopt is how the
// tests below state success.
template <class F>
std::optional<Code> importError(F&& f) {
    return thrownCode<DotEnvImportError>(std::forward<F>(f));
}

TEST(DotEnvCandidateNameTest, AcceptsOnlyDotenvFileNames) {
    // The part after ".env" may mix letter case, digits, underscores and hyphens, and may have
    // several segments separated by dots.
    for (const char* name : {".env", ".env.local", ".env.development", ".env.Test_1", ".env.a.b-c"}) {
        EXPECT_TRUE(dotenvfolder::isCandidateFileName(name)) << name;
    }
    // What rules a name out is its ending, not its number of dots: ".env.local.sample" is refused
    // while ".env.a.b-c" passes. Endings such as "Template" and "WARDEN" count in either case, an
    // empty segment or a trailing "~" is refused, and ".env" itself must be in lower case.
    for (const char* name : {".env.example", ".env.local.sample", ".env.WARDEN", ".env.warden", ".env..local", ".env.",
                             ".env.local~", ".ENV", "env", ".env.Template", ".envrc"}) {
        EXPECT_FALSE(dotenvfolder::isCandidateFileName(name)) << name;
    }
}

// The project folder lies directly inside the directory that is passed as the home directory,
// which is why messages name its files as "~/project/.env".
class DotEnvImporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The mode matters: a project folder with mode 0770 is refused as unsafeDirectory before
        // its files count for anything.
        makeDirectory(folder, 0700);
        writeSources();
    }
    // Both dotenv files, anew.
    void writeSources() const {
        // The two files cover an export prefix, single quotes, an unquoted value followed by a
        // comment, and double quotes. Together they give three names, API_KEY, DB_URL and TOKEN,
        // which many expectations below rely on.
        writeFile(folder + "/.env", "export API_KEY='abc def'\nDB_URL=postgres://x # note\n");
        // The file holds a backslash and the letter n here, not a line break. Inside double quotes
        // the parser turns the pair into a real newline, so the value is expected as t, newline,
        // 1.
        writeFile(folder + "/.env.local", "TOKEN=\"t\\n1\"\n");
    }
    [[nodiscard]] DotEnvImportPlan makePlan() const { return DotEnvImporter::plan(folder, temp.path()); }

    // Must stay declared before folder, whose initialiser reads it; members are constructed in the
    // order of their declaration.
    TempDirectory temp;
    std::string folder = temp / "project";
};

// Follows one import through its steps in the order they have to run: plan, check, list the names,
// delete the files.
TEST_F(DotEnvImporterTest, ImportsExtendsSelectorAndDeletesSources) {
    writeFile(folder + "/.env.warden", "EXISTING\n");
    // Not a candidate name, so it must be absent from the plan's sources and still be there after
    // the deletion.
    writeFile(folder + "/.env.example", "IGNORED=1\n");
    const DotEnvImportPlan plan = makePlan();
    ASSERT_EQ(plan.sources.size(), 2u);
    EXPECT_EQ(plan.sources[0].name, ".env");
    EXPECT_EQ(plan.sources[1].name, ".env.local");
    ASSERT_EQ(plan.variables.size(), 3u);
    EXPECT_EQ(plan.variables[0].name, "API_KEY");
    EXPECT_EQ(plan.variables[0].value.exposeText(), "abc def");
    EXPECT_EQ(plan.variables[1].name, "DB_URL");
    EXPECT_EQ(plan.variables[2].value.exposeText(), "t\n1");
    EXPECT_EQ(plan.variables[2].sourceFileName, ".env.local");

    // The returned function is called at once; it reports a difference by throwing, so returning
    // normally is the passing result.
    DotEnvImporter::revalidationCheck(plan)();
    const DotEnvImporter importer;
    importer.installSelector(plan);
    // New names are appended in plan order and existing lines keep their place: EXISTING stays
    // first although it sorts after DB_URL.
    EXPECT_EQ(readFile(folder + "/.env.warden"), "EXISTING\nAPI_KEY\nDB_URL\nTOKEN\n");
    // Replacing the file by a newly written one would normally give the name another inode, so an
    // equal number after the second call shows that the file was left in place.
    const ino_t installed = inodeOf(folder + "/.env.warden");
    importer.installSelector(plan);  // already listed: not written again
    EXPECT_EQ(inodeOf(folder + "/.env.warden"), installed);

    EXPECT_EQ(importer.deleteSources(plan), 2u);
    EXPECT_EQ(entriesOf(folder), (std::vector<std::string>{".env.example", ".env.warden"}));

    // The dotenv files are gone by now, so the copy can come only from what the plan holds in
    // memory.
    const DotEnvImportPlan preview = plan.previewCopy();
    EXPECT_NE(preview.id, plan.id);
    EXPECT_EQ(preview.variables[0].value.exposeText(), "not-a-real-secret");
}

// The clean-up runs once the values are stored: its steps travel to the folder worker with
// the folder, the files and the names, and no value, and the worker's answer to them lists the
// names and deletes the files; a file that changed since is still refused, its digest
// standing for the values.
TEST_F(DotEnvImporterTest, TheCleanUpIsSentNamesAndFilesAndNoValue) {
    const std::string canary = "canary-value-3b9f1e";
    // Replaces the fixture's .env, so this plan has API_KEY and TOKEN but no DB_URL.
    writeFile(folder + "/.env", "API_KEY=" + canary + "\n");
    const DotEnvImportPlan plan = makePlan();
    using Kind = ImportFolderWork::Kind;
    for (const Kind step : {Kind::listNames, Kind::deleteSources}) {
        const std::vector<unsigned char> bytes = ImportFolderWork::cleanUpRequest(step, plan);
        // Searches the raw encoded request rather than its decoded fields, so the value would be
        // found wherever in the message it was written.
        EXPECT_EQ(std::search(bytes.begin(), bytes.end(), canary.begin(), canary.end()), bytes.end())
            << "the value travels with the clean-up";
        const auto read = ImportFolderWork::readCleanUpRequest(bytes);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->step, step);
        // The sources have to survive the round trip unchanged, because the worker compares the
        // folder with them and has no values to compare.
        EXPECT_EQ(read->plan.sources, plan.sources);
        ASSERT_EQ(read->plan.variables.size(), plan.variables.size());
        for (std::size_t i = 0; i < plan.variables.size(); ++i) {
            EXPECT_EQ(read->plan.variables[i].name, plan.variables[i].name);
            EXPECT_EQ(read->plan.variables[i].sourceFileName, plan.variables[i].sourceFileName);
            EXPECT_TRUE(read->plan.variables[i].value.empty());
        }
    }
    // Sends a step through the same encoding the worker receives and folds the outcome into one
    // value: empty when the step succeeded, "no answer" when there was no reply at all, and
    // otherwise the text of the error.
    const auto answered = [&](Kind step) -> std::optional<std::string> {
        const std::optional<SecretBytes> reply = ImportFolderWork::answer(ImportFolderWork::cleanUpRequest(step, plan));
        if (!reply) return "no answer";
        return ImportFolderWork::readCleanUpAnswer(reply->expose());
    };

    // Another value of the same length, and the file's times moved back as they were.
    struct stat before {};
    // The times are taken before the rewrite, since writing the file moves them.
    ASSERT_EQ(::stat((folder + "/.env").c_str(), &before), 0);
    writeFile(folder + "/.env", "API_KEY=" + std::string(canary.size(), 'x') + "\n");
    // With the old times put back and a value of equal length, neither the size nor the
    // modification time tells this file from the planned one.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "/.env").c_str(), times, 0), 0);
    // The answer carries the message and not the code, so the expected text is built from the
    // code.
    EXPECT_EQ(answered(Kind::listNames), std::string(DotEnvImportError(Code::sourceChanged).what()));
    // The refusal has to come before the selector is written, so no ".env.warden" may exist yet.
    EXPECT_FALSE(::access((folder + "/.env.warden").c_str(), F_OK) == 0);

    writeFile(folder + "/.env", "API_KEY=" + canary + "\n");
    // Putting the first value back does not make the old plan usable: a file that was merely
    // touched already counts as changed, as the "touched" case further down shows. The second
    // lambda therefore sends this new plan.
    const DotEnvImportPlan again = makePlan();
    const auto answeredAgain = [&](Kind step) -> std::optional<std::string> {
        const std::optional<SecretBytes> reply = ImportFolderWork::answer(ImportFolderWork::cleanUpRequest(step, again));
        if (!reply) return "no answer";
        return ImportFolderWork::readCleanUpAnswer(reply->expose());
    };
    EXPECT_EQ(answeredAgain(Kind::listNames), std::nullopt);
    EXPECT_EQ(readFile(folder + "/.env.warden"), "API_KEY\nTOKEN\n");
    // Deletion follows the listing of the names, because the files are deleted only while the
    // selector is the one that was installed.
    EXPECT_EQ(answeredAgain(Kind::deleteSources), std::nullopt);
    EXPECT_EQ(entriesOf(folder), (std::vector<std::string>{".env.warden"}));
}

TEST_F(DotEnvImporterTest, RefusesUnsafeSources) {
    const std::string other = temp / "other";
    // Lies outside the project folder, so the link cases lead from a dotenv name to a file
    // elsewhere.
    writeFile(other, "A=1\n");
    const std::string source = folder + "/.env.local";
    struct Case {
        const char* label;
        std::function<void()> plant;
    };
    // Each case puts something else under the same dotenv name. The oversized file is 524289
    // bytes, one more than 512 KiB, and consists of a single comment line, so its content gives no
    // other cause for refusal. The two mode cases show that write permission for either the group
    // or others is enough.
    const std::vector<Case> cases{
        {"symlink", [&] { plantSymlink(other, source); }},
        {"hardLink", [&] { plantHardLink(other, source); }},
        {"groupWritable", [&] { writeFile(source, "A=1\n", 0660); }},
        {"otherWritable", [&] { writeFile(source, "A=1\n", 0602); }},
        {"tooLarge", [&] { writeFile(source, std::string(524289, '#')); }},
        {"folder", [&] { makeDirectory(source, 0700); }},
    };
    // Both removals run before every case: unlink clears a file or a link, rmdir clears a
    // directory, and whichever does not fit fails without effect. The first round also removes the
    // .env.local written by the fixture.
    for (const Case& c : cases) {
        ::unlink(source.c_str());
        ::rmdir(source.c_str());
        // A fatal assertion inside the lambda only leaves the lambda, so this wrapper is what ends
        // the test when the planting itself failed.
        ASSERT_NO_FATAL_FAILURE(c.plant()) << c.label;
        EXPECT_EQ(importError([&] { (void)makePlan(); }), Code::unsafeSourceFile) << c.label;
    }
}

TEST_F(DotEnvImporterTest, RefusesUnsafeFoldersAndBadContent) {
    ::chmod(folder.c_str(), 0770);
    EXPECT_EQ(importError([&] { (void)makePlan(); }), Code::unsafeDirectory);
    ::chmod(folder.c_str(), 0700);

    // API_KEY is already assigned in .env. The values differ, but a name assigned in two files is
    // a duplicate whatever its values are.
    writeFile(folder + "/.env.dev", "API_KEY=other\n");
    EXPECT_EQ(importError([&] { (void)makePlan(); }), Code::duplicateVariable);
    ::unlink((folder + "/.env.dev").c_str());

    std::string full;
    // With 255 names listed, the plan's three would make 258. The plan itself is refused, so a
    // selector without room stops the import before any value is stored.
    for (int i = 0; i < 255; ++i) full += "N" + std::to_string(i) + "\n";
    writeFile(folder + "/.env.warden", full);
    EXPECT_EQ(importError([&] { (void)makePlan(); }), Code::selectorUnavailable);

    const std::string empty = temp / "empty";
    makeDirectory(empty, 0700);
    writeFile(empty + "/.env", "# nothing\n\n");
    // The folder passes as far as file names go; only reading the file shows that it holds just a
    // comment and a blank line.
    EXPECT_EQ(importError([&] { (void)DotEnvImporter::plan(empty, temp.path()); }), Code::noVariables);
    writeFile(empty + "/.env", "A=1\n");
    EXPECT_EQ(importError([&] { DotEnvImporter::validateFolder(empty, temp.path()); }), std::nullopt);
    ::unlink((empty + "/.env").c_str());
    // With .env removed, the example file alone does not make the folder importable.
    writeFile(empty + "/.env.example", "A=1\n");
    EXPECT_EQ(importError([&] { DotEnvImporter::validateFolder(empty, temp.path()); }), Code::noSupportedFiles);
}

// A folder the import cannot take is refused with the cause the person can act on: a name
// that leads to no folder (typed in the dialog, a typo or a name typed only in part) says so,
// as does a path with a control character or into a process's own view; the unsafe sentence
// stays for folders that are there and unsafe.
TEST_F(DotEnvImporterTest, ARefusedFolderIsRefusedForItsOwnCause) {
    makeDirectory(temp / "web", 0700);
    writeFile(temp / "web/.env", "A=1\n");
    // Writable by its group, which makes it the one folder here that exists and is refused as
    // unsafe.
    makeDirectory(temp / "shared", 0770);
    writeFile(temp / "shared/.env", "A=1\n");
    writeFile(temp / "notes", "A=1\n");
    ASSERT_EQ(::symlink((temp / "nowhere").c_str(), (temp / "dangling").c_str()), 0);
    // The path of this link looks ordinary and only its target lies under /proc, so refusing it
    // takes a look at where the path leads and not just at its text.
    ASSERT_EQ(::symlink("/proc/self/cwd", (temp / "here").c_str()), 0);
    // "we" is the beginning of the existing "web" and must not be completed to it, with or without
    // "~". A regular file, a path below one and a dangling link all count as no folder, because
    // none of them leads to a directory.
    const struct {
        std::string path;
        Code expected;
    } cases[] = {
        {temp / "nosuchdir", Code::noSuchFolder},
        {temp / "we", Code::noSuchFolder},
        {"~/we", Code::noSuchFolder},
        {temp / "nosuchdir/below", Code::noSuchFolder},
        {temp / "notes", Code::noSuchFolder},
        {temp / "notes/below", Code::noSuchFolder},
        {temp / "dangling", Code::noSuchFolder},
        {temp / "line\nbreak", Code::controlCharacterInFolderPath},
        {temp / "tab\tname", Code::controlCharacterInFolderPath},
        {"/proc/self/cwd", Code::processOwnFolder},
        {"/dev/fd/0", Code::processOwnFolder},
        {temp / "here", Code::processOwnFolder},
        {temp / "shared", Code::unsafeDirectory},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(importError([&] { DotEnvImporter::validateFolder(c.path, temp.path()); }), c.expected) << c.path;
        // The picker's check and the plan must give the same cause, or a folder would be explained
        // differently depending on the step that refused it.
        EXPECT_EQ(importError([&] { (void)DotEnvImporter::plan(c.path, temp.path()); }), c.expected) << c.path;
    }
    EXPECT_EQ(importError([&] { DotEnvImporter::validateFolder(temp / "web", temp.path()); }), std::nullopt);
    EXPECT_EQ(DotEnvImportError(Code::noSuchFolder).message(untranslated),
              "The selected folder does not exist. Check its name and choose again.");
}

// A refused name stops the plan of the whole folder, good files too, and its message says
// the name, its line and its file within the folder as the user knows it, why in words the
// user can check, that nothing was imported, and what to do, with a name to use instead.
// No value of any line is ever in it.
TEST_F(DotEnvImporterTest, ARefusedNameSaysWhereWhyAndWhatToDo) {
    const std::string lead = "An environment file contains a name that Hushwarden cannot safely export to zsh.\n";
    const std::string stop = "One refused name stops the whole import, so nothing was imported or deleted. ";
    const struct {
        const char* file;
        const char* text;
        std::string said;
    } cases[] = {
        {".env", "API_KEY=ok\n# a comment\nexport PATH=hunter2\n",
         "PATH, on line 3 of ~/project/.env: zsh looks up every program it runs in the folders it lists.\n" + stop +
             "Rename the variable, for example to APP_PATH, or remove its line, then import again."},
        {".env", "USER=hunter2\n",
         "USER, on line 1 of ~/project/.env: zsh's completion for logger runs text taken from it.\n" + stop +
             "Rename the variable, for example to APP_USER, or remove its line, then import again."},
        {".env", "API_KEY=ok\nPAGER='less hunter2'\n",
         "PAGER, on line 2 of ~/project/.env: zsh or a function it ships runs it as a program, its words as a "
         "command line.\n" +
             stop + "Rename the variable, for example to APP_PAGER, or remove its line, then import again."},
        {".env", "API_KEY=ok\n\nport=hunter2\n",
         "port, on line 3 of ~/project/.env: zsh or a function it ships uses this name for its own state, and a name "
         "in lower case or with a leading underscore that zsh uses is left to zsh.\n" +
             stop + "Rename the variable, for example to PORT, or remove its line, then import again."},
        // The good .env before it is refused with it.
        {".env.local", "TOKEN=t\r\nIFS=hunter2\r\n",
         "IFS, on line 2 of ~/project/.env.local: zsh holds it as a special parameter of its own, and assigning it "
         "changes the shell.\n" +
             stop + "Rename the variable, for example to APP_IFS, or remove its line, then import again."},
        {".env.local", "MY hunter2=x\n",
         "Line 1 of ~/project/.env.local: a name begins with a letter or underscore and holds only letters, numbers, "
         "and underscores.\n" +
             stop + "Rename the variable or remove its line, then import again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Restores both files first, because the previous case overwrote one of them.
        writeSources();
        writeFile(folder + "/" + c.file, c.text);
        try {
            (void)makePlan();
            ADD_FAILURE() << "planned";
        } catch (const DotEnvImportError& e) {
            EXPECT_EQ(e.code(), Code::unsupportedVariableName);
            EXPECT_EQ(std::string(e.what()), lead + c.said);
            EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
        }
        // A refused plan must leave the folder as it was: both files present and no selector
        // added.
        EXPECT_EQ(entriesOf(folder), (std::vector<std::string>{".env", ".env.local"}));
    }
}

// The name offered in place of a refused one is free in every file of the folder, the files
// read before the refused one and those after it: the import takes them all, and a name two
// of them assign stops it as a duplicate.
TEST_F(DotEnvImporterTest, TheNameOfferedIsFreeInEveryFile) {
    // For port the first choice is PORT and the next APP_PORT. The first two cases have PORT
    // taken, in the later and in the earlier file, and get APP_PORT. The third has both taken and
    // gets no suggestion, marked by the null pointer. In the last PORT is free and is offered.
    const struct {
        const char* env;
        const char* local;
        const char* offered;
    } cases[] = {
        {"port=hunter2\n", "PORT=80\n", "APP_PORT"},
        {"PORT=80\n", "port=hunter2\n", "APP_PORT"},
        {"port=hunter2\n", "PORT=80\nexport APP_PORT=81\n", nullptr},
        {"port=hunter2\n", "DEBUG=1\n", "PORT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.env) + " | " + c.local);
        writeFile(folder + "/.env", c.env);
        writeFile(folder + "/.env.local", c.local);
        try {
            (void)makePlan();
            ADD_FAILURE() << "planned";
        } catch (const DotEnvImportError& e) {
            const std::string said = e.what();
            if (c.offered != nullptr) {
                EXPECT_NE(said.find(std::string("Rename the variable, for example to ") + c.offered + ", or remove"),
                          std::string::npos)
                    << said;
            } else {
                EXPECT_NE(said.find("Rename the variable or remove its line"), std::string::npos) << said;
            }
        }
    }
}

TEST_F(DotEnvImporterTest, ScanLimits) {
    // With the fixture's two files this makes 16 candidates, which is still accepted; the next
    // file is the 17th and is refused. Empty files are enough, since only the names are counted
    // here.
    for (int i = 0; i < 14; ++i) writeFile(folder + "/.env.f" + std::to_string(i), "");
    EXPECT_EQ(importError([&] { DotEnvImporter::validateFolder(folder, temp.path()); }), std::nullopt);
    writeFile(folder + "/.env.f99", "");
    EXPECT_EQ(importError([&] { DotEnvImporter::validateFolder(folder, temp.path()); }), Code::tooManySourceFiles);

    // A folder of its own, so the candidates created above cannot be the cause of a refusal.
    const std::string big = temp / "big";
    makeDirectory(big, 0700);
    // These 4094 files with "." and ".." make 4096 entries, and .env is the 4097th, which is
    // refused. Removing f0 brings the count back to 4096, which is accepted.
    for (int i = 0; i < 4094; ++i) writeFile(big + "/f" + std::to_string(i), "");  // plus "." and ".."
    writeFile(big + "/.env", "A=1\n");
    EXPECT_EQ(importError([&] { DotEnvImporter::validateFolder(big, temp.path()); }), Code::directoryTooLarge);
    ::unlink((big + "/f0").c_str());
    EXPECT_EQ(importError([&] { DotEnvImporter::validateFolder(big, temp.path()); }), std::nullopt);
}

TEST_F(DotEnvImporterTest, FolderChangedAfterReviewIsRefusedAndNothingDeleted) {
    // Every planned name is listed beforehand, so installSelector would have nothing to add and
    // must still refuse. It also leaves the changed source as the only reason for deleteSources to
    // stop.
    writeFile(folder + "/.env.warden", "API_KEY\nDB_URL\nTOKEN\n");
    struct Case {
        const char* label;
        std::function<void()> change;
    };
    // None of the changes alters a planned value: the first moves only the file times, the second
    // adds another dotenv file, and the third puts the same bytes under the name as a different
    // file.
    const std::vector<Case> cases{
        {"touched", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "/.env").c_str(), nullptr, 0), 0); }},
        {"newFile", [&] { writeFile(folder + "/.env.test", "OTHER=1\n"); }},
        {"replacedByCopy",
         [&] {
             writeFile(folder + "/copy", readFile(folder + "/.env"));
             ASSERT_EQ(::rename((folder + "/copy").c_str(), (folder + "/.env").c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        // Made anew for each case, because the changes to .env from earlier cases stay in the
        // folder.
        const DotEnvImportPlan plan = makePlan();
        c.change();
        EXPECT_EQ(importError([&] { DotEnvImporter::revalidate(plan); }), Code::sourceChanged) << c.label;
        // The code is sourceChanged and not cleanupIncomplete because the check fails before the
        // first deletion.
        EXPECT_EQ(importError([&] { (void)DotEnvImporter{}.deleteSources(plan); }), Code::sourceChanged) << c.label;
        EXPECT_EQ(importError([&] { DotEnvImporter{}.installSelector(plan); }), Code::sourceChanged) << c.label;
        EXPECT_TRUE(::access((folder + "/.env").c_str(), F_OK) == 0) << c.label;
        EXPECT_TRUE(::access((folder + "/.env.local").c_str(), F_OK) == 0) << c.label;
        ::unlink((folder + "/.env.test").c_str());
    }
}

TEST_F(DotEnvImporterTest, NeverDeletesAFileSwappedInDuringCleanup) {
    // Written under another name and renamed over .env.local, so the name leads at once to a
    // different file, with no moment at which it is missing.
    const auto plant = [&] {
        writeFile(folder + "/planted", "KEEP=me\n");
        ASSERT_EQ(::rename((folder + "/planted").c_str(), (folder + "/.env.local").c_str()), 0);
    };
    struct Case {
        const char* label;
        std::function<void(ScriptedFolderOperations&)> arm;
    };
    // .env is deleted first, so both cases strike while .env.local is still to be handled, one on
    // each side of its final checks.
    const std::vector<Case> cases{
        // Before the last checks of .env.local: they see the new file.
        {"afterThePreviousDeletion", [&](ScriptedFolderOperations& o) { o.after(Call::Kind::remove, "", plant); }},
        // After them: the file moved aside is not the reviewed one and goes back.
        {"justBeforeTheMoveAside",
         [&](ScriptedFolderOperations& o) { o.before(Call::Kind::rename, ".env.local", plant); }},
    };
    for (const Case& c : cases) {
        writeSources();
        ::unlink((folder + "/.env.warden").c_str());
        const DotEnvImportPlan plan = makePlan();
        ScriptedFolderOperations operations;
        // The importer keeps a pointer to the operations, so they are declared first and outlive
        // it.
        const DotEnvImporter importer(operations);
        // Runs before the case is armed, so the planted file cannot appear during the
        // installation, only during the deletion.
        importer.installSelector(plan);
        c.arm(operations);
        EXPECT_EQ(importError([&] { (void)importer.deleteSources(plan); }), Code::cleanupIncomplete) << c.label;
        EXPECT_EQ(readFile(folder + "/.env.local"), "KEEP=me\n") << c.label;
        // The exact listing also proves that nothing remains under the temporary name used for
        // moving a file aside.
        EXPECT_EQ(entriesOf(folder), (std::vector<std::string>{".env.local", ".env.warden"})) << c.label;
    }
}

TEST_F(DotEnvImporterTest, SelectorChangedAfterFirstDeletionStopsCleanup) {
    const DotEnvImportPlan plan = makePlan();
    ScriptedFolderOperations operations;
    const DotEnvImporter importer(operations);
    importer.installSelector(plan);
    // The selector gains a name once .env is gone, so it no longer matches what was installed and
    // the second file must not be deleted.
    operations.after(Call::Kind::remove, "",
                     [&] { writeFile(folder + "/.env.warden", "API_KEY\nDB_URL\nTOKEN\nX\n"); });
    EXPECT_EQ(importError([&] { (void)importer.deleteSources(plan); }), Code::cleanupIncomplete);
    EXPECT_TRUE(::access((folder + "/.env.local").c_str(), F_OK) == 0);
    EXPECT_FALSE(::access((folder + "/.env").c_str(), F_OK) == 0);

    // The selector editor works through the importer's operations; its failures become the
    // importer's own selectorUnavailable.
    const DotEnvImportPlan again = makePlan();
    ScriptedFolderOperations failing;
    // Calls are counted from 1. With the selector removed just below, the installation has to
    // create a file, and that first call is the one that fails.
    failing.failCall(1);
    ::unlink((folder + "/.env.warden").c_str());
    EXPECT_EQ(importError([&] { DotEnvImporter(failing).installSelector(again); }), Code::selectorUnavailable);
    EXPECT_EQ(failing.calls().front().kind, Call::Kind::createFile);
    EXPECT_EQ(::access((folder + "/.env.warden").c_str(), F_OK), -1);
}

// Each call of the clean-up fails in turn, once. Only reviewed files are ever deleted; a
// file not deleted keeps its name and content (nothing is left under the name it was
// moved aside to); the selector stays; and once a file is gone the failure is
// cleanupIncomplete.
TEST_F(DotEnvImporterTest, EveryFailingStepOfTheCleanupKeepsWhatWasNotDeleted) {
    // The contents are read before anything is deleted, to compare the surviving files with later.
    const std::vector<std::pair<std::string, std::string>> sources{
        {".env", readFile(folder + "/.env")}, {".env.local", readFile(folder + "/.env.local")}};
    DotEnvImporter{}.installSelector(makePlan());
    const std::string selector = readFile(folder + "/.env.warden");

    // A run without failures shows how many operations a complete deletion takes. The loop then
    // repeats the deletion that many times and fails a different call in each round.
    ScriptedFolderOperations counting;
    ASSERT_EQ(DotEnvImporter(counting).deleteSources(makePlan()), sources.size());
    for (std::size_t n = 1; n <= counting.callCount(); ++n) {
        SCOPED_TRACE("failing call " + std::to_string(n));
        writeSources();
        // The files were just rewritten, so a plan from an earlier round would be refused before
        // the failing call is reached.
        const DotEnvImportPlan plan = makePlan();
        ScriptedFolderOperations operations;
        operations.failCall(n);
        const std::optional<Code> error = importError([&] { (void)DotEnvImporter(operations).deleteSources(plan); });
        // No failed call may be swallowed, not even one that comes after the last file is gone.
        ASSERT_TRUE(error);
        std::size_t deleted = 0;
        for (const auto& [name, content] : sources) {
            if (::access((folder + "/" + name).c_str(), F_OK) != 0) {
                ++deleted;
            } else {
                EXPECT_EQ(readFile(folder + "/" + name), content) << name;
            }
        }
        // While nothing has been deleted the code depends on the step that failed, so it is left
        // open; after a deletion it is fixed.
        if (deleted > 0) {
            EXPECT_EQ(*error, Code::cleanupIncomplete);
        }
        // Files moved aside carry this prefix, so an entry with it would be a dotenv file that was
        // neither deleted nor put back.
        for (const std::string& entry : entriesOf(folder)) {
            EXPECT_FALSE(entry.starts_with(".hushwarden-")) << entry;
        }
        EXPECT_EQ(readFile(folder + "/.env.warden"), selector);
    }
}

TEST_F(DotEnvImporterTest, PlanGivesTheStoreOneFolderLimitedRequestPerVariable) {
    const DotEnvImportPlan plan = makePlan();
    const std::vector<SecretCreationRequest> requests = plan.creationRequests();
    ASSERT_EQ(requests.size(), plan.variables.size());
    // Built from the plan's directory alone, so equality below rules out a request that is
    // released in a further folder or everywhere.
    const SecretAccessPolicy folderOnly = SecretAccessPolicy::exactDirectories({plan.directory});
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(plan.variables[i].name);
        EXPECT_EQ(requests[i].name, plan.variables[i].name);
        EXPECT_EQ(requests[i].value, plan.variables[i].value);
        EXPECT_FALSE(requests[i].note);
        EXPECT_FALSE(requests[i].expiresAt);
        EXPECT_EQ(requests[i].accessPolicy, folderOnly);
        EXPECT_NO_THROW(requests[i].accessPolicy.validate());
    }
    EXPECT_EQ(requests[0].value.exposeText(), "abc def");

    // Copies: the plan keeps its values, so the store's check still finds the folder as
    // reviewed while it stores the requests.
    EXPECT_NE(requests[0].value.expose().data(), plan.variables[0].value.expose().data());
    EXPECT_EQ(plan.variables[0].value.exposeText(), "abc def");
    EXPECT_EQ(importError([&] { DotEnvImporter::revalidationCheck(plan)(); }), std::nullopt);
}

}  // namespace
}  // namespace hushwarden
