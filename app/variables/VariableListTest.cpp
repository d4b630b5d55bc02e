/*
 * Pins how variables are searched, cut into sections and ordered, using small tables of made-up
 * records. Helpers build records whose id comes down to one number, and the fixture reduces
 * results to section ids and names so that a whole outcome compares at once. Search text, grouping
 * and sorting go in together and come back as sections with their rows in order. The later tests
 * check that ties are settled the same way whatever order the records arrive in, and that unknown
 * stored choices read as defaults.
 */
#include "app/variables/VariableList.h"

#include <algorithm>
#include <random>

#include <gmock/gmock.h>

namespace hushwarden {
namespace {

// With equal first bytes the text of an id sorts by its last number, so idOf(1) comes before
// idOf(2).
Uuid idOf(unsigned char last, unsigned char first = 0) {
    Uuid::Bytes bytes{};
    bytes[0] = first;
    bytes[15] = last;
    return Uuid(bytes);
}

SecretMetadata make(std::string name, unsigned char id, SecretAccessPolicy policy = SecretAccessPolicy::global(),
                    bool active = true, double created = 1000) {
    SecretMetadata secret;
    secret.id = idOf(id);
    secret.name = std::move(name);
    secret.accessPolicy = std::move(policy);
    secret.isActive = active;
    secret.createdAt = Date(created);
    return secret;
}

SecretAccessPolicy in(std::vector<ScopedDirectory> list) {
    return SecretAccessPolicy::exactDirectories(SecretAccessPolicy::canonicalDirectories(std::move(list)));
}

// Both numbers are part of a folder's identity along with its path: they show up in section ids
// such as "directory:1:10:/home/ada/api".
const ScopedDirectory api{"/home/ada/api", 1, 10};
const ScopedDirectory web{"/home/ada/web", 1, 11};
const ScopedDirectory outside{"/srv/deploy", 2, 5};

class VariableListTest : public ::testing::Test {
protected:
    // Comes before the rules because they are built with it. Its order counts digits as numbers,
    // so "file2" precedes "file10".
    unicode::LocalizedCollator collator{"en_US"};
    VariableListRules rules{"/home/ada", collator};

    std::vector<std::string> ids(const std::vector<VariableGroup>& groups) {
        std::vector<std::string> out;
        for (const auto& group : groups) out.push_back(group.id);
        return out;
    }
    static std::vector<std::string> names(const std::vector<SecretMetadata>& secrets) {
        std::vector<std::string> out;
        for (const auto& secret : secrets) out.push_back(secret.name);
        return out;
    }
};

TEST_F(VariableListTest, AvailabilitySummaries) {
    struct Case {
        SecretAccessPolicy policy;
        std::string home;
        std::string expected;
    };
    // The home folder shortens to "~" only at a whole folder name, and a home of "/" shortens
    // nothing. More than one folder gives a count in place of the paths.
    const std::vector<Case> cases{
        {SecretAccessPolicy::global(), "/home/ada", "Global"},
        {in({{"/home/ada", 1, 2}}), "/home/ada", "~"},
        {in({api}), "/home/ada", "~/api"},
        {in({api}), "/home/ad", "/home/ada/api"},  // a prefix that is not a whole folder
        {in({outside}), "/home/ada", "/srv/deploy"},
        {in({api}), "/", "/home/ada/api"},
        {in({api, web}), "/home/ada", "2 exact folders"},
    };
    for (const auto& c : cases) EXPECT_EQ(availabilitySummary(c.policy, c.home), c.expected) << c.expected;
}

TEST_F(VariableListTest, SearchTrimsAndIgnoresCaseAndDiacritics) {
    // SHARED has both folders, so its summary is "2 exact folders" and holds neither path.
    const std::vector<SecretMetadata> list{make("API_TOKEN", 1), make("CAFÉ_KEY", 2, in({api})),
                                           make("DB_URL", 3, in({web})), make("SHARED", 4, in({api, web}))};
    struct Case {
        std::string search;
        std::vector<std::string> expected;
    };
    // A search matches a variable by its name or by its availability summary. Blanks and line
    // breaks around the text do not count, so a search of nothing but blanks keeps the whole list
    // in its order.
    const std::vector<Case> cases{
        {"", {"API_TOKEN", "CAFÉ_KEY", "DB_URL", "SHARED"}},
        {" \n\t ", {"API_TOKEN", "CAFÉ_KEY", "DB_URL", "SHARED"}},
        {"  token \n", {"API_TOKEN"}},
        {"cafe", {"CAFÉ_KEY"}},         // diacritics ignored
        {"global", {"API_TOKEN"}},      // through the summary
        {"~/api", {"CAFÉ_KEY"}},        // one folder, not the two-folder record
        {"exact folders", {"SHARED"}},  // the count text
        {"nothing", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(names(rules.filteredSecrets(list, c.search)), c.expected) << c.search;
}

TEST_F(VariableListTest, DirectoryGroupingTable) {
    const ScopedDirectory replacedApi{"/home/ada/api", 1, 99};
    const ScopedDirectory app2{"/home/ada/app2", 1, 20};
    const ScopedDirectory app10{"/home/ada/app10", 1, 21};
    const std::vector<SecretMetadata> list{
        make("G", 1),
        make("A", 2, in({api})),
        make("R", 3, in({replacedApi})),
        make("M", 4, in({api, web})),
        make("T2", 5, in({app2})),
        make("T10", 6, in({app10})),
    };
    const auto groups = rules.variableGroups(list, "", VariableGrouping::directory, VariableSorting::name);
    // Global comes first and the section for several folders last, whatever their titles; between
    // them folders go by title, app2 before app10. Equal titles still make two sections, as 10 and
    // 99 differ.
    EXPECT_EQ(ids(groups), (std::vector<std::string>{"global", "directory:1:10:/home/ada/api",
                                                     "directory:1:99:/home/ada/api", "directory:1:20:/home/ada/app2",
                                                     "directory:1:21:/home/ada/app10", "multiple-directories"}));
    EXPECT_EQ(groups[0].title, "Global");
    EXPECT_EQ(groups[0].systemImage, "globe");
    EXPECT_EQ(groups[1].title, "~/api");
    EXPECT_EQ(groups[2].title, "~/api");  // a replaced folder: its own section, same title
    EXPECT_EQ(groups.back().title, "Multiple folders");
    EXPECT_EQ(names(groups.back().secrets), std::vector<std::string>{"M"});

    // Only folder-limited: the first section is a folder; no match: no sections.
    EXPECT_EQ(ids(rules.variableGroups({make("A", 2, in({api}))}, "", VariableGrouping::directory,
                                       VariableSorting::name))
                  .front(),
              "directory:1:10:/home/ada/api");
    EXPECT_TRUE(rules.variableGroups(list, "zzz", VariableGrouping::directory, VariableSorting::name).empty());
    EXPECT_TRUE(rules.variableGroups(list, "zzz", VariableGrouping::name, VariableSorting::name).empty());
    // Without grouping there is one untitled section even when nothing matches, which the list
    // model shows as plain rows; by folder or by name there is no section at all.
    const auto none = rules.variableGroups(list, "zzz", VariableGrouping::none, VariableSorting::name);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].id, "none");
    EXPECT_FALSE(none[0].title.has_value());
    EXPECT_TRUE(none[0].secrets.empty());
}

TEST_F(VariableListTest, NameGroupingAndRowOrder) {
    // Three alternatives of one name: by summary, then the active one, then by id text.
    const std::vector<SecretMetadata> list{
        make("token", 9, in({web}), true), make("TOKEN", 1, in({api}), false), make("TOKEN", 2, in({api}), true),
        make("TOKEN", 3, SecretAccessPolicy::global(), false), make("file10", 4), make("file2", 5),
    };
    const auto groups = rules.variableGroups(list, "", VariableGrouping::name, VariableSorting::name);
    EXPECT_EQ(ids(groups), (std::vector<std::string>{"name:file2", "name:file10", "name:TOKEN", "name:token"}));
    const auto& tokens = groups[2].secrets;  // "TOKEN" before "token": ties break by scalars
    ASSERT_EQ(tokens.size(), 3u);
    // Being active outranks the id: 2 comes before 1 although its id is larger.
    EXPECT_EQ(tokens[0].id, idOf(2));  // "~/api", active
    EXPECT_EQ(tokens[1].id, idOf(1));  // "~/api", inactive
    EXPECT_EQ(tokens[2].id, idOf(3));  // "Global" collates after "~/api"
}

TEST_F(VariableListTest, DateAddedPutsNewestFirstThenActive) {
    // The date decides first, so A is last although it is active. B and C share 300, where the
    // active C goes first although B has the smaller id.
    const std::vector<SecretMetadata> list{make("A", 1, SecretAccessPolicy::global(), true, 100),
                                           make("B", 2, SecretAccessPolicy::global(), false, 300),
                                           make("C", 3, SecretAccessPolicy::global(), true, 300)};
    const auto groups = rules.variableGroups(list, "", VariableGrouping::none, VariableSorting::dateAdded);
    EXPECT_EQ(names(groups[0].secrets), (std::vector<std::string>{"C", "B", "A"}));
}

TEST_F(VariableListTest, PublishedOrderDoesNotMatter) {
    std::vector<SecretMetadata> list;
    // The small remainders make many ties: records 1 and 29 are both an active V1 in api, so of
    // what the sort by name compares, the id alone is left to settle their order.
    for (unsigned char i = 0; i < 40; ++i) {
        list.push_back(make("V" + std::to_string(i % 7), i, i % 3 == 0 ? SecretAccessPolicy::global() : in({i % 2 ? api : web}),
                            i % 4 != 0, 1000.0 + (i % 5)));
    }
    std::mt19937 random(7);
    for (const auto grouping : VariableListTexts::allGroupings) {
        for (const auto sorting : VariableListTexts::allSortings) {
            const auto first = rules.variableGroups(list, "", grouping, sorting);
            auto shuffled = list;
            std::shuffle(shuffled.begin(), shuffled.end(), random);
            const auto second = rules.variableGroups(shuffled, "", grouping, sorting);
            // Has to stop here on a difference, since the loop indexes both results by the size of
            // the first.
            ASSERT_EQ(first.size(), second.size());
            for (std::size_t g = 0; g < first.size(); ++g) {
                EXPECT_EQ(first[g].id, second[g].id);
                EXPECT_EQ(first[g].secrets, second[g].secrets);
            }
        }
    }
}

TEST_F(VariableListTest, StoredPreferencesReadAsDefaultsWhenUnknown) {
    EXPECT_EQ(VariableListTexts::groupingFromRaw(std::string("name")), VariableGrouping::name);
    // "folder" is not the stored spelling of this choice; it reads as directory because that is
    // the default, as does a missing value.
    EXPECT_EQ(VariableListTexts::groupingFromRaw(std::string("folder")), VariableGrouping::directory);
    EXPECT_EQ(VariableListTexts::groupingFromRaw(std::nullopt), VariableGrouping::directory);
    EXPECT_EQ(VariableListTexts::sortingFromRaw(std::string("dateAdded")), VariableSorting::dateAdded);
    EXPECT_EQ(VariableListTexts::sortingFromRaw(std::string("size")), VariableSorting::name);
}

}  // namespace
}  // namespace hushwarden
