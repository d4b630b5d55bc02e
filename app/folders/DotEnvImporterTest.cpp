#include "app/folders/DotEnvImporter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "app/folders/FolderTestSupport.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using namespace hushwarden::testing;
using Code = DotEnvImportError::Code;
using Step = DotEnvImporter::OperationStep;

template <class F>
std::optional<Code> importError(F&& f) {
    try {
        f();
    } catch (const DotEnvImportError& e) {
        return e.code();
    }
    return std::nullopt;
}

TEST(DotEnvCandidateNameTest, AcceptsOnlyDotenvFileNames) {
    for (const char* name : {".env", ".env.local", ".env.development", ".env.Test_1", ".env.a.b-c"}) {
        EXPECT_TRUE(dotenvfolder::isCandidateFileName(name)) << name;
    }
    for (const char* name : {".env.example", ".env.local.sample", ".env.WARDEN", ".env.warden", ".env..local", ".env.",
                             ".env.local~", ".ENV", "env", ".env.Template", ".envrc"}) {
        EXPECT_FALSE(dotenvfolder::isCandidateFileName(name)) << name;
    }
}

class DotEnvImporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        makeDirectory(folder, 0700);
        writeFile(folder + "/.env", "export API_KEY='abc def'\nDB_URL=postgres://x # note\n");
        writeFile(folder + "/.env.local", "TOKEN=\"t\\n1\"\n");
    }
    [[nodiscard]] DotEnvImportPlan makePlan() const { return DotEnvImporter::plan(folder, temp.path()); }

    TempDirectory temp;
    std::string folder = temp / "project";
};

TEST_F(DotEnvImporterTest, ImportsExtendsSelectorAndDeletesSources) {
    writeFile(folder + "/.env.warden", "EXISTING\n");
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

    DotEnvImporter::revalidationCheck(plan)();
    const DotEnvImporter importer;
    importer.installSelector(plan);
    EXPECT_EQ(readFile(folder + "/.env.warden"), "EXISTING\nAPI_KEY\nDB_URL\nTOKEN\n");
    const ino_t installed = inodeOf(folder + "/.env.warden");
    importer.installSelector(plan);  // already listed: not written again
    EXPECT_EQ(inodeOf(folder + "/.env.warden"), installed);

    EXPECT_EQ(importer.deleteSources(plan), 2u);
    EXPECT_EQ(entriesOf(folder), (std::vector<std::string>{".env.example", ".env.warden"}));

    const DotEnvImportPlan preview = plan.previewCopy();
    EXPECT_NE(preview.id, plan.id);
    EXPECT_EQ(preview.variables[0].value.exposeText(), "not-a-real-secret");
}

TEST_F(DotEnvImporterTest, RefusesUnsafeSources) {
    const std::string other = temp / "other";
    writeFile(other, "A=1\n");
    const std::string source = folder + "/.env.local";
    struct Case {
        const char* label;
        std::function<void()> plant;
    };
    const std::vector<Case> cases{
        {"symlink", [&] { ASSERT_EQ(::symlink(other.c_str(), source.c_str()), 0); }},
        {"hardLink", [&] { ASSERT_EQ(::link(other.c_str(), source.c_str()), 0); }},
        {"groupWritable", [&] { writeFile(source, "A=1\n", 0660); }},
        {"otherWritable", [&] { writeFile(source, "A=1\n", 0602); }},
        {"tooLarge", [&] { writeFile(source, std::string(524289, '#')); }},
        {"folder", [&] { makeDirectory(source, 0700); }},
    };
    for (const Case& c : cases) {
        ::unlink(source.c_str());
        ::rmdir(source.c_str());
        c.plant();
        EXPECT_EQ(importError([&] { (void)makePlan(); }), Code::unsafeSourceFile) << c.label;
    }
}

TEST_F(DotEnvImporterTest, RefusesUnsafeFoldersAndBadContent) {
    ::chmod(folder.c_str(), 0770);
    EXPECT_EQ(importError([&] { (void)makePlan(); }), Code::unsafeDirectory);
    ::chmod(folder.c_str(), 0700);

    writeFile(folder + "/.env.dev", "API_KEY=other\n");
    EXPECT_EQ(importError([&] { (void)makePlan(); }), Code::duplicateVariable);
    ::unlink((folder + "/.env.dev").c_str());

    std::string full;
    for (int i = 0; i < 255; ++i) full += "N" + std::to_string(i) + "\n";
    writeFile(folder + "/.env.warden", full);
    EXPECT_EQ(importError([&] { (void)makePlan(); }), Code::selectorUnavailable);

    const std::string empty = temp / "empty";
    makeDirectory(empty, 0700);
    writeFile(empty + "/.env", "# nothing\n\n");
    EXPECT_EQ(importError([&] { (void)DotEnvImporter::plan(empty, temp.path()); }), Code::noVariables);
    writeFile(empty + "/.env", "A=1\n");
    EXPECT_EQ(importError([&] { DotEnvImporter::validateFolder(empty, temp.path()); }), std::nullopt);
    ::unlink((empty + "/.env").c_str());
    writeFile(empty + "/.env.example", "A=1\n");
    EXPECT_EQ(importError([&] { DotEnvImporter::validateFolder(empty, temp.path()); }), Code::noSupportedFiles);
}

TEST_F(DotEnvImporterTest, ScanLimits) {
    for (int i = 0; i < 14; ++i) writeFile(folder + "/.env.f" + std::to_string(i), "");
    EXPECT_EQ(importError([&] { DotEnvImporter::validateFolder(folder, temp.path()); }), std::nullopt);
    writeFile(folder + "/.env.f99", "");
    EXPECT_EQ(importError([&] { DotEnvImporter::validateFolder(folder, temp.path()); }), Code::tooManySourceFiles);

    const std::string big = temp / "big";
    makeDirectory(big, 0700);
    for (int i = 0; i < 4094; ++i) writeFile(big + "/f" + std::to_string(i), "");  // plus "." and ".."
    writeFile(big + "/.env", "A=1\n");
    EXPECT_EQ(importError([&] { DotEnvImporter::validateFolder(big, temp.path()); }), Code::directoryTooLarge);
    ::unlink((big + "/f0").c_str());
    EXPECT_EQ(importError([&] { DotEnvImporter::validateFolder(big, temp.path()); }), std::nullopt);
}

TEST_F(DotEnvImporterTest, FolderChangedAfterReviewIsRefusedAndNothingDeleted) {
    writeFile(folder + "/.env.warden", "API_KEY\nDB_URL\nTOKEN\n");
    struct Case {
        const char* label;
        std::function<void()> change;
    };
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
        const DotEnvImportPlan plan = makePlan();
        c.change();
        EXPECT_EQ(importError([&] { DotEnvImporter::revalidate(plan); }), Code::sourceChanged) << c.label;
        EXPECT_EQ(importError([&] { (void)DotEnvImporter{}.deleteSources(plan); }), Code::sourceChanged) << c.label;
        EXPECT_EQ(importError([&] { DotEnvImporter{}.installSelector(plan); }), Code::sourceChanged) << c.label;
        EXPECT_TRUE(::access((folder + "/.env").c_str(), F_OK) == 0) << c.label;
        EXPECT_TRUE(::access((folder + "/.env.local").c_str(), F_OK) == 0) << c.label;
        ::unlink((folder + "/.env.test").c_str());
    }
}

TEST_F(DotEnvImporterTest, NeverDeletesAFileSwappedInDuringCleanup) {
    const DotEnvImportPlan plan = makePlan();
    DotEnvImporter importer;
    importer.installSelector(plan);
    importer.operationHook = [&](const Step& s) {
        if (s.kind == Step::Kind::beforeSourceDeletion && s.fileName == ".env.local") {
            writeFile(folder + "/planted", "KEEP=me\n");
            ASSERT_EQ(::rename((folder + "/planted").c_str(), (folder + "/.env.local").c_str()), 0);
        }
    };
    EXPECT_EQ(importError([&] { (void)importer.deleteSources(plan); }), Code::cleanupIncomplete);
    EXPECT_EQ(readFile(folder + "/.env.local"), "KEEP=me\n");
    EXPECT_EQ(entriesOf(folder), (std::vector<std::string>{".env.local", ".env.warden"}));
}

TEST_F(DotEnvImporterTest, SelectorChangedAfterFirstDeletionStopsCleanup) {
    const DotEnvImportPlan plan = makePlan();
    DotEnvImporter importer;
    importer.installSelector(plan);
    importer.operationHook = [&](const Step& s) {
        if (s.kind == Step::Kind::afterSourceDeletion) writeFile(folder + "/.env.warden", "API_KEY\nDB_URL\nTOKEN\nX\n");
    };
    EXPECT_EQ(importError([&] { (void)importer.deleteSources(plan); }), Code::cleanupIncomplete);
    EXPECT_TRUE(::access((folder + "/.env.local").c_str(), F_OK) == 0);
    EXPECT_FALSE(::access((folder + "/.env").c_str(), F_OK) == 0);

    // A hook error before anything was deleted passes on unchanged; other selector errors
    // are the importer's own.
    const DotEnvImportPlan again = makePlan();
    DotEnvImporter failing;
    failing.operationHook = [](const Step& s) {
        if (s.kind == Step::Kind::beforeSelectorCommit) throw std::runtime_error("injected");
    };
    ::unlink((folder + "/.env.warden").c_str());
    EXPECT_EQ(importError([&] { failing.installSelector(again); }), Code::selectorUnavailable);
}

}  // namespace
}  // namespace hushwarden
