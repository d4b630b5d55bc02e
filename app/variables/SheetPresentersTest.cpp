/*
 * Compares the texts and enable rules of the import review and the command-line request sheet with
 * exact English wording. Plans, records and prompts are built in memory and handed to
 * dotEnvImportReviewTexts or to a ManagementMutationPresenter, whose results are then read field
 * by field. The expected sentences are the source strings as Qt returns them with no translator
 * installed. One test installs the English plural forms for the whole application and must remove
 * them again, or later tests would read other wording.
 */
#include "app/variables/SheetPresenters.h"
#include "app/translations/EnglishPlurals.h"

#include <QCoreApplication>
#include <QTranslator>
#include <gmock/gmock.h>

#include "app/variables/testing/VariablesTestSupport.h"

namespace hushwarden {
namespace {

using variablestest::record;

// The kind passed in decides which branch the presenter's constructor takes, and so its name and
// policy. The id can be random because no expectation reads it; the fixed home is what turns
// /home/ada/api into ~/api below.
ManagementMutationPresenter presenterFor(ManagementMutationKind kind) {
    return ManagementMutationPresenter(ManagementMutationPrompt{Uuid::random(), std::move(kind), "Ghostty"}, "/home/ada");
}

TEST(ManagementMutationPresenterTest, ValueRule) {
    struct Case {
        std::string value;
        bool acceptable;
    };
    // Strings holding a NUL are given their length, since building them from a plain literal would
    // stop at the NUL and test a shorter value. The last two rows show that the limit counts
    // bytes, not characters: "€" takes 3 bytes in UTF-8, so 21845 of them plus "x" make 65536 and
    // pass, while 21846 make 65538 and fail.
    const std::vector<Case> cases{
        {"", false},
        {" ", true},
        {std::string("\0abc", 4), false},
        {std::string("ab\0c", 4), false},
        {std::string("abc\0", 4), false},
        {std::string(65536, 'x'), true},
        {std::string(65537, 'x'), false},
        {[] { std::string s; for (int i = 0; i < 21845; ++i) s += "€"; return s + "x"; }(), true},  // 65536 bytes
        {[] { std::string s; for (int i = 0; i < 21846; ++i) s += "€"; return s; }(), false},      // 65538 bytes
    };
    for (const auto& c : cases) {
        // A failure prints the size rather than the value, which may be 64 KiB long or contain a
        // NUL. The three NUL rows share size 4, so the size alone does not tell them apart.
        EXPECT_EQ(ManagementMutationPresenter::valueIsAcceptable(c.value), c.acceptable) << c.value.size();
    }
}

TEST(ManagementMutationPresenterTest, KindsTable) {
    // The lower-case name yields guidance, and confirmTitle asks guidanceText in turn, so the
    // button wording changes along with the advice.
    const auto unusualAdd = presenterFor({ManagementMutationKind::Add{"api_key", SecretAccessPolicy::global()}});
    EXPECT_EQ(unusualAdd.title(), "Add from the command line");
    EXPECT_EQ(unusualAdd.confirmTitle(), "Keep Exact Name and Continue…");
    EXPECT_EQ(*unusualAdd.guidanceText(),
              "This will keep api_key exactly as typed. The usual shell spelling is API_KEY; cancel and rerun the "
              "command to use it.");
    EXPECT_FALSE(unusualAdd.confirmEnabled(""));
    EXPECT_EQ(unusualAdd.valueFieldTitle(), "Secret value");

    const auto plainAdd = presenterFor({ManagementMutationKind::Add{"API_KEY", SecretAccessPolicy::global()}});
    EXPECT_FALSE(plainAdd.guidanceText());
    EXPECT_EQ(plainAdd.confirmTitle(), "Continue…");
    EXPECT_EQ(plainAdd.availability(), "Global");

    // Takes the same lower-case name that drew advice for the add above, so the kind alone
    // accounts for the difference.
    const auto update = presenterFor({ManagementMutationKind::Update{record("api_key", 1)}});
    EXPECT_FALSE(update.guidanceText());  // updates never advise
    EXPECT_EQ(update.confirmTitle(), "Continue…");
    EXPECT_EQ(update.valueFieldTitle(), "Replacement secret value");

    const auto remove = presenterFor({ManagementMutationKind::Delete{
        record("API_KEY", 1, variablestest::folders({{"/home/ada/api", 1, 2}}))}});
    EXPECT_EQ(remove.title(), "Delete from the command line");
    EXPECT_EQ(remove.confirmTitle(), "Delete Permanently…");
    EXPECT_TRUE(remove.confirmIsDestructive());
    // A delete has no value to type, so confirmEnabled accepts it before the value rule is
    // consulted; the same empty string disables the add above.
    EXPECT_TRUE(remove.confirmEnabled(""));
    EXPECT_FALSE(remove.valueFieldTitle());
    EXPECT_EQ(remove.availability(), "~/api");
}

TEST(DotEnvImportReviewTextsTest, BothWordings) {
    DotEnvImportPlan plan;
    plan.directory = ScopedDirectory("/home/ada/project", 1, 2);
    plan.sources = {{".env", {}}, {".env.local", {}}};
    for (const char* name : {"A", "B", "C"}) {
        plan.variables.push_back({name, SecretBytes::copyOf("value-never-shown"), ".env"});
    }
    const auto real = dotEnvImportReviewTexts(plan, false, "/home/ada");
    // With no translator Qt just puts the number in place of %n and keeps the plural wording of
    // the source, so this plan uses 3 and 2, which read correctly that way.
    EXPECT_EQ(real.counts, "Found 3 variables in 2 files.");
    // With the English plural forms the program installs, each count takes its own form.
    const auto english = englishPlurals();
    ASSERT_TRUE(english);
    // Qt does not take ownership, so the translator has to stay alive until it is removed below.
    // The texts in real were already built and keep their source wording.
    QCoreApplication::installTranslator(english.get());
    struct Count {
        std::size_t variables, files;
        const char* counts;
        const char* question;
    };
    // The rows mix one and many in both directions because the two counts pick their forms
    // separately. For 1 and 3, the files' count first becomes "3 files" and is then put into
    // "Found 1 variable in %1."
    for (const Count& c : {Count{1, 1, "Found 1 variable in 1 file.", "Import 1 variable and delete 1 source file?"},
                           Count{2, 1, "Found 2 variables in 1 file.", "Import 2 variables and delete 1 source file?"},
                           Count{1, 3, "Found 1 variable in 3 files.", "Import 1 variable and delete 3 source files?"}}) {
        DotEnvImportPlan counted;
        counted.directory = plan.directory;
        // Default sources are enough here, because the counts come from the list's size and not
        // from the names.
        counted.sources.resize(c.files);
        for (std::size_t i = 0; i < c.variables; ++i) {
            counted.variables.push_back({"V" + std::to_string(i), SecretBytes::copyOf("never-shown"), ".env"});
        }
        const auto texts = dotEnvImportReviewTexts(counted, false, "/home/ada");
        EXPECT_EQ(texts.counts, c.counts);
        EXPECT_EQ(*texts.finalConfirmationTitle, c.question);
    }
    QCoreApplication::removeTranslator(english.get());
    EXPECT_EQ(real.folder, "~/project");
    EXPECT_EQ(*real.finalConfirmationTitle, "Import 3 variables and delete 2 source files?");
    EXPECT_EQ(real.confirmTitle, "Import and Delete Files…");
    EXPECT_THAT(real.variableNames, ::testing::ElementsAre("A", "B", "C"));

    // This home is not a parent of the folder, so the path appears in full instead of starting
    // with ~.
    const auto preview = dotEnvImportReviewTexts(plan, true, "/srv");
    EXPECT_EQ(preview.folder, "/home/ada/project");
    EXPECT_EQ(preview.confirmTitle, "Add to Preview");
    EXPECT_FALSE(preview.finalConfirmationTitle);
    EXPECT_EQ(preview.filesTitle, "Source files inspected");
}

// A right-to-left override in a folder's name would turn the rest of the path around in the
// review: each character that does not show as itself is written out, as the tool writes such
// paths, and the name reads in its own order.
TEST(DotEnvImportReviewTextsTest, TheFolderReadsInItsOwnOrder) {
    DotEnvImportPlan plan;
    plan.sources = {{".env", {}}};
    plan.variables.push_back({"A", SecretBytes::copyOf("value-never-shown"), ".env"});
    // The doubled backslashes stand for single ones in the shown text: U+202E is the UTF-8 bytes
    // e2 80 ae, written out as \xe2\x80\xae. The last row keeps its é, so being outside ASCII is
    // not by itself a reason to write a character out.
    const struct {
        const char* path;
        const char* shown;
    } cases[] = {
        {"/home/ada/shop\u202Etset", "~/shop\\xe2\\x80\\xaetset"},
        {"/home/ada/a\u2067b\u2069/c", "~/a\\xe2\\x81\\xa7b\\xe2\\x81\\xa9/c"},
        {"/srv/caf\u00e9", "/srv/caf\u00e9"},
    };
    for (const auto& c : cases) {
        plan.directory = ScopedDirectory(c.path, 1, 2);
        const auto texts = dotEnvImportReviewTexts(plan, false, "/home/ada");
        EXPECT_EQ(texts.folder, c.shown) << c.path;
    }
}

// A real import's review names each of its names that another record holds active, with where
// and what deactivating that record does, says why the folder cannot be imported, and offers no
// import; an inactive record or the preview marks nothing and blocks nothing.
TEST(DotEnvImportReviewTextsTest, NamesActiveInAnotherRecordAreMarkedWithWhereAndBlockTheImport) {
    DotEnvImportPlan plan;
    plan.directory = ScopedDirectory("/home/ada/nodeapp", 1, 2);
    plan.sources = {{".env", {}}};
    // The five names cover a global record, one folder, no record, an inactive record and two
    // folders, in that order. The records below are listed in another order, so the results must
    // follow the plan.
    for (const char* name : {"API_KEY", "DEBUG", "NODE_ENV", "PORT", "SENTRY_DSN"}) {
        plan.variables.push_back({name, SecretBytes::copyOf("value-never-shown"), ".env"});
    }
    const std::vector<SecretMetadata> existing{
        record("DEBUG", 1, SecretAccessPolicy::exactDirectories({ScopedDirectory("/home/ada/shop", 1, 3)})),
        record("API_KEY", 2),
        record("PORT", 3, SecretAccessPolicy::global(), /*active=*/false),
        record("SENTRY_DSN", 4, variablestest::folders({{"/home/ada/api", 1, 4}, {"/home/ada/worker", 1, 5}})),
    };
    const auto real = dotEnvImportReviewTexts(plan, false, "/home/ada", existing);
    using Line = std::optional<std::string>;
    // Unmarked names still get an empty entry, which keeps this list and the next in step with
    // variableNames: index 2 is NODE_ENV in all three.
    EXPECT_THAT(real.activeElsewhere,
                ::testing::ElementsAre(Line("Already active globally"), Line("Already active for ~/shop"),
                                       std::nullopt, std::nullopt, Line("Already active for 2 exact folders")));
    EXPECT_THAT(real.deactivationConsequence,
                ::testing::ElementsAre(Line("Deactivating it stops every shell from receiving API_KEY."),
                                       Line("Deactivating it stops shells in ~/shop from receiving DEBUG."),
                                       std::nullopt, std::nullopt,
                                       Line("Deactivating it stops shells in 2 exact folders from receiving SENTRY_DSN.")));
    // Three names are marked, yet the notice appears once, because every marked name assigns the
    // same text instead of appending to it.
    EXPECT_EQ(real.conflictNotice,
              "This folder cannot be imported while a marked name is active elsewhere. Only one variable of each name "
              "can be active: deactivate the active one, then import again.");
    EXPECT_FALSE(real.confirmEnabled);
    // Nothing is deleted by an import that cannot start: no warning says it would be.
    EXPECT_TRUE(real.calloutNotice.empty()) << real.calloutNotice;
    EXPECT_FALSE(real.calloutIsWarning);

    // Passes just the inactive PORT record, so the import can start and the deletion warning
    // stays.
    const auto alone = dotEnvImportReviewTexts(plan, false, "/home/ada", {existing[2]});
    EXPECT_FALSE(alone.conflictNotice);
    EXPECT_TRUE(alone.confirmEnabled);
    EXPECT_NE(alone.calloutNotice.find("permanently deletes the listed plaintext source files"), std::string::npos);
    EXPECT_TRUE(alone.calloutIsWarning);
    const auto preview = dotEnvImportReviewTexts(plan, true, "/home/ada", existing);
    EXPECT_FALSE(preview.conflictNotice);
    EXPECT_TRUE(preview.confirmEnabled);
    // Five empty entries, one for each planned name, show that the preview fills the list without
    // looking any name up.
    EXPECT_EQ(std::count(preview.activeElsewhere.begin(), preview.activeElsewhere.end(), std::nullopt), 5);
}

}  // namespace
}  // namespace hushwarden
