/*
 * Checks that the variable list model follows its presenter by row edits that a view can apply,
 * rather than by starting over. The fixture publishes four variables in two sections, and its
 * recorder turns the model's signals into short texts. A test changes the fake store or the
 * presenter, calls refresh(), which takes the change in, and then looks at the signals, the rows
 * or a persistent index. What the rows should be is worked out separately from the presenter's own
 * sections. The last test applies the same kind of row edits to a plain list of random keys,
 * without any variables.
 */
#include "app/variables/VariableListModel.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <QAbstractItemModelTester>
#include <QAbstractListModel>
#include <QSignalSpy>
#include <QTest>
#include <gmock/gmock.h>

#include "app/variables/testing/VariablesTestSupport.h"

namespace hushwarden {
namespace {

using variablestest::FakeVariablesPageModel;
using variablestest::folders;
using variablestest::record;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The signals a view gets, in order, in a few words each.
class ModelSignals {
public:
    // The connections have no receiver object that would end them, and the lambdas hold this, so
    // the recorder must stay at its address and outlast the last signal of the model.
    explicit ModelSignals(QAbstractItemModel& model) {
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, [this](const QModelIndex& parent, int f, int l) {
            seen.push_back("insert " + where(parent) + std::to_string(f) + "-" + std::to_string(l));
        });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex& parent, int f, int l) {
            seen.push_back("remove " + where(parent) + std::to_string(f) + "-" + std::to_string(l));
        });
        QObject::connect(&model, &QAbstractItemModel::dataChanged, [this](const QModelIndex& a, const QModelIndex& b) {
            seen.push_back("change " + where(a.parent()) + std::to_string(a.row()) + "-" + std::to_string(b.row()));
        });
        QObject::connect(&model, &QAbstractItemModel::layoutChanged, [this] { seen.push_back("layout"); });
        QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { seen.push_back("reset"); });
    }
    // Hands over the record and leaves it empty, so that the next check sees the signals since
    // this call alone.
    std::vector<std::string> take() { return std::exchange(seen, {}); }

private:
    // The row of the parent section with a space after it, or nothing for top rows: a change to
    // the first row of section 1 reads "change in 1 0-0", one to the first top row "change 0-0".
    static std::string where(const QModelIndex& parent) {
        return parent.isValid() ? "in " + std::to_string(parent.row()) + " " : std::string();
    }
    std::vector<std::string> seen;
};

// The model as a person reads it: "# header" lines and "  NAME" rows, selection marked.
std::vector<std::string> shown(const QAbstractItemModel& model, const QModelIndex& parent = {}) {
    std::vector<std::string> lines;
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex index = model.index(row, 0, parent);
        if (index.data(VariableRowIsHeaderRole).toBool()) {
            lines.push_back("# " + index.data().toString().toStdString());
            for (const auto& child : shown(model, index)) lines.push_back(child);
            continue;
        }
        lines.push_back(std::string(parent.isValid() ? "  " : "") + index.data().toString().toStdString() +
                        (index.data(VariableSelectedRole).toBool() ? " *" : "") +
                        (index.data(VariableActiveRole).toBool() ? "" : " (off)"));
    }
    return lines;
}

// The same list straight from the presenter's sections.
std::vector<std::string> expected(const WardenTabPresenter& presenter) {
    std::vector<std::string> lines;
    const auto groups = presenter.variableGroups();
    // Flat means exactly one group and no title on it. An empty result is not flat, but as it has
    // no groups it gives no lines in either case.
    const bool flat = groups.size() == 1 && !groups.front().title;
    for (const auto& group : groups) {
        if (!flat) lines.push_back("# " + group.title.value_or(""));
        for (const auto& secret : group.secrets) {
            lines.push_back(std::string(flat ? "" : "  ") + secret.name +
                            (presenter.selectedSecretID() == secret.id ? " *" : "") + (secret.isActive ? "" : " (off)"));
        }
    }
    return lines;
}

class VariableListModelTest : public ::testing::Test {
public:
    void SetUp() override {
        // Sorted by name this gives section 0, Global, with API_TOKEN and ZETA, and section 1,
        // /srv/alpha, with CACHE_URL and DATABASE_URL; the row numbers in the tests below count
        // from there.
        model.secretsValue = {record("API_TOKEN", 1), record("DATABASE_URL", 2, folders({{"/srv/alpha", 1, 10}})),
                              record("CACHE_URL", 3, folders({{"/srv/alpha", 1, 10}})), record("ZETA", 4)};
        presenter.setHomeDirectory("/home/ana");
        presenter.setGrouping(VariableGrouping::directory);
        presenter.setSorting(VariableSorting::name);
        list.refresh();
        signals_.take();
    }
    // The reference points into the vector itself, so a change through it is what the presenter
    // reads next, and adding or erasing variables can end it.
    SecretMetadata& named(const std::string& name) {
        for (auto& secret : model.secretsValue) {
            if (secret.name == name) return secret;
        }
        throw std::runtime_error("no " + name);
    }

    // Declared in this order because the later ones are built on the earlier: the list keeps a
    // reference to the presenter, and the tester and the recorder attach to the list.
    FakeVariablesPageModel model;
    InMemoryPreferences preferences;
    WardenTabPresenter presenter{model, &preferences};
    VariableListModel list{presenter};
    QAbstractItemModelTester tester{&list, QAbstractItemModelTester::FailureReportingMode::Fatal};
    ModelSignals signals_{list};
};

// Each change a person makes or the store publishes reaches the view as the rows it
// touched; only a change between sections and the plain list starts the model over.
TEST_F(VariableListModelTest, EachChangeReachesTheViewAsTheRowsItTouched) {
    struct Step {
        const char* what;
        std::function<void(VariableListModelTest&)> change;
        std::vector<std::string> signals_;
    };
    // Each step starts from what the steps before it left. Adding BETA gives Global the rows
    // API_TOKEN, BETA, ZETA, hence row 1 of section 0. The search removes from the bottom up, 2
    // and then 0, so that the lower number still holds. By name the five variables left make five
    // sections, rows 0 to 4.
    const std::vector<Step> steps = {
        {"one variable deactivated",
         [](auto& t) { t.named("CACHE_URL").isActive = false; },
         {"change in 1 0-0"}},
        {"a selection", [](auto& t) { t.presenter.toggleSelection(t.named("ZETA")); }, {"change in 0 1-1"}},
        {"a variable added to a section",
         [](auto& t) { t.model.secretsValue.push_back(record("BETA", 5)); },
         {"insert in 0 1-1"}},
        {"a variable in a new folder",
         [](auto& t) { t.model.secretsValue.push_back(record("OMEGA", 6, folders({{"/srv/beta", 1, 11}}))); },
         {"insert 2-2"}},
        {"a variable deleted", [](auto& t) { std::erase_if(t.model.secretsValue, [](auto& s) { return s.name == "API_TOKEN"; }); },
         {"remove in 0 0-0"}},
        {"a search that leaves one section", [](auto& t) { t.presenter.setSearchText("alpha"); }, {"remove 2-2", "remove 0-0"}},
        {"the search cleared", [](auto& t) { t.presenter.setSearchText(""); }, {"insert 0-0", "insert 2-2"}},
        // Equal dates: the active one, then the id, first; both sections move rows.
        {"sorted by date added", [](auto& t) { t.presenter.setSorting(VariableSorting::dateAdded); },
         {"layout", "layout"}},
        {"grouped by name", [](auto& t) { t.presenter.setGrouping(VariableGrouping::name); },
         {"remove 0-2", "insert 0-4"}},
        {"no sections", [](auto& t) { t.presenter.setGrouping(VariableGrouping::none); }, {"reset"}},
        {"sorted by name, one variable renamed to the top",
         [](auto& t) {
             t.presenter.setSorting(VariableSorting::name);
             t.named("ZETA").name = "AAA_FIRST";
         },
         {"layout", "change 0-0"}},
        {"everything deleted", [](auto& t) { t.model.secretsValue.clear(); }, {"remove 0-4"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change(*this);
        list.refresh();
        EXPECT_THAT(signals_.take(), ElementsAreArray(step.signals_));
        EXPECT_THAT(shown(list), ElementsAreArray(expected(presenter)));
    }
}

// A view's selection and current row are persistent indexes: they stay on their variable
// while other rows come, go and move, and go with it.
// A variable that a folder's .env.warden does not list carries the mark on its row, at the
// end of its availability; it reaches the view as that one row's change.
TEST_F(VariableListModelTest, AVariableSomeFolderDoesNotListIsMarkedOnItsRow) {
    // Stands in for reading the files: DATABASE_URL is lacking in its first folder, and for other
    // names the result is empty.
    presenter.setSelectorReader([](const std::string& name, const std::vector<ScopedDirectory>& directories) {
        std::vector<WardenTabPresenter::FolderFinding> lacking;
        if (name == "DATABASE_URL") lacking.push_back({directories.front().canonicalPath});
        return lacking;
    });
    presenter.checkSelectorFiles();
    // The finding need not be there when checkSelectorFiles() returns, so the test lets events run
    // until the presenter has the mark, for at most ten seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return presenter.selectorMark(named("DATABASE_URL")).has_value(); }, 10000));
    list.refresh();
    EXPECT_THAT(signals_.take(), ElementsAre(::testing::StartsWith("change in ")));

    const auto availability = [&](const std::string& name) {
        return list.indexOf(named(name).id).siblingAtColumn(VariableListModel::availabilityColumn);
    };
    const QModelIndex marked = availability("DATABASE_URL");
    EXPECT_EQ(marked.data().toString().toStdString(), "/srv/alpha \u00B7 Not listed in .env.warden");
    EXPECT_EQ(marked.data(VariableSelectorMarkRole).toString().toStdString(), "Not listed in .env.warden");
    EXPECT_EQ(marked.data(Qt::ToolTipRole).toString().toStdString(),
              "/srv/alpha\n/srv/alpha/.env.warden does not list DATABASE_URL: no shell there receives it until it does.");
    // CACHE_URL is in the same folder and stays unmarked, so the mark belongs to the variable and
    // not to the folder. Its role gives an invalid value, not an empty text.
    EXPECT_EQ(availability("CACHE_URL").data().toString().toStdString(), "/srv/alpha");
    EXPECT_FALSE(availability("CACHE_URL").data(VariableSelectorMarkRole).isValid());
}

TEST_F(VariableListModelTest, PersistentIndexesStayOnTheirVariable) {
    const QPersistentModelIndex cache(list.indexOf(named("CACHE_URL").id));
    ASSERT_TRUE(cache.isValid());
    const std::string id = named("CACHE_URL").id.uuidString();
    // Compares the id read through the index, since the row number is expected to change.
    const auto stillOnCache = [&] { return cache.isValid() && cache.data(VariableIdRole).toString().toStdString() == id; };

    // AAA sorts before CACHE_URL in its section and /srv/aaa before /srv/alpha, so both the row
    // and its parent move: from row 0 of section 1 to row 1 of section 2.
    model.secretsValue.push_back(record("AAA", 7, folders({{"/srv/alpha", 1, 10}})));
    model.secretsValue.push_back(record("EARLY", 8, folders({{"/srv/aaa", 1, 12}})));
    list.refresh();
    EXPECT_TRUE(stillOnCache());
    presenter.setSorting(VariableSorting::dateAdded);
    named("AAA").createdAt = Date(5000);
    list.refresh();
    EXPECT_TRUE(stillOnCache());
    named("CACHE_URL").isActive = false;
    list.refresh();
    EXPECT_TRUE(stillOnCache());
    // Deleting the variable must end the index; it may not slide onto the neighbour that takes the
    // row.
    std::erase_if(model.secretsValue, [](auto& s) { return s.name == "CACHE_URL"; });
    list.refresh();
    EXPECT_FALSE(cache.isValid());
}

// The clock moves the expiration labels of every row, and nothing else.
TEST_F(VariableListModelTest, TheClockRedrawsTheRowsInPlace) {
    // Expires at day 10 while the clock says 9.5, so half a day is left and the label begins with
    // "Expires".
    named("ZETA").expiresAt = Date(10 * 86400.0);
    presenter.setNow([] { return Date(9.5 * 86400.0); });
    presenter.tickClock();
    list.refresh();
    const auto seen = signals_.take();
    EXPECT_FALSE(seen.empty());
    for (const auto& signal : seen) EXPECT_EQ(signal.rfind("change", 0), 0u) << signal;
    EXPECT_TRUE(list.indexOf(named("ZETA").id).data(VariableExpirationRole).toString().startsWith("Expires"));
}

// Nothing ticks: the clock wakes when a label changes, here when a variable expires.
TEST_F(VariableListModelTest, TheClockWakesWhenALabelChanges) {
    named("ZETA").expiresAt = Date::now().addingSeconds(0.3);
    presenter.startClock();
    // Refreshes at every poll, because the model takes in a new label when refresh() runs.
    const auto label = [&] {
        list.refresh();
        return list.indexOf(named("ZETA").id).data(VariableExpirationRole).toString();
    };
    QTRY_VERIFY_WITH_TIMEOUT(label().startsWith("Expired"), 30'000);
    presenter.stopClock();
}

// The row edits for any two keyed lists, applied to a plain list model, give the second list.
class KeyedListModel final : public RowSyncedModel<QAbstractListModel> {
public:
    using RowSyncedModel::RowSyncedModel;
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows.size()); }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole || !index.isValid()) return {};
        return QString::fromStdString(rows[std::size_t(index.row())].first + rows[std::size_t(index.row())].second);
    }
    void follow(std::vector<std::pair<std::string, std::string>> next) {
        // The first text is the key that matches old rows to new ones. The update reports whether
        // the row really differs, so an equal row is left alone and a differing one counts as
        // changed.
        syncRows(QModelIndex(), rows, std::move(next), [](const auto& row) { return row.first; },
                 [](auto& held, auto& fresh) {
                     if (held == fresh) return false;
                     held = fresh;
                     return true;
                 });
    }
    std::vector<std::pair<std::string, std::string>> rows;
};

TEST(RowChangesTest, AnyTwoListsOfUniqueKeys) {
    std::mt19937 random(34);
    KeyedListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    ModelSignals seen(model);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::pair<std::string, std::string>> next;
        for (int key = 0; key < 12; ++key) {
            // Leaves out about a third of the twelve keys. A key appears at most once in a list,
            // which matching by key relies on.
            if (random() % 3 == 0) continue;
            // About one in four gets another text, so that a key kept from the round before may
            // also have to change in place.
            next.emplace_back(std::string(1, char('a' + key)), random() % 4 == 0 ? "!" : "");
        }
        std::shuffle(next.begin(), next.end(), random);
        // Often only a few keys move, as in a real change.
        if (round % 2) std::stable_sort(next.begin(), next.end());
        const auto wanted = next;
        model.follow(std::move(next));
        ASSERT_EQ(model.rows, wanted) << "round " << round;
        for (const auto& signal : seen.take()) ASSERT_NE(signal, "reset");
    }
}

}  // namespace
}  // namespace hushwarden
