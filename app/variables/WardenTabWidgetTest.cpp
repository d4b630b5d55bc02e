#include "app/variables/WardenTab.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QAbstractButton>
#include <QAccessible>
#include <QTextEdit>
#include <QScrollBar>
#include <QMenu>
#include <functional>
#include <QToolButton>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <gmock/gmock.h>

#include "app/components/KitStyle.h"
#include "app/components/KitTransitions.h"
#include "app/components/WholePaths.h"
#include "app/components/testing/AlertKeys.h"
#include "app/components/testing/TextLines.h"
#include "app/components/testing/UnnamedControls.h"
#include "app/folders/DotEnvImportError.h"
#include "app/model/DevelopmentPreviewSecrets.h"
#include "app/components/KitFocus.h"
#include "app/variables/VariableListModel.h"
#include "app/variables/VariableTable.h"
#include "app/variables/VariablesKit.h"
#include "app/variables/testing/VariablesTestSupport.h"
#include "app/components/testing/TransitionWait.h"
#include "app/work/WorkerPool.h"
#include "core/ipc/FolderWorker.h"
#include "platform/process/StuckWorkers.h"
#include "platform/desktop/testing/FakeFolderPortal.h"
#include "tests/testkit/SilentFuseMount.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using variablestest::FakeVariablesPageModel;
using variablestest::record;

template <class T = QWidget>
T* find(QWidget* root, const char* name) {
    return root->findChild<T*>(QString::fromLatin1(name));
}

QStringList visibleTexts(QWidget* root) {
    QStringList texts;
    for (auto* label : root->findChildren<QLabel*>()) texts << label->text();
    return texts;
}

bool anyTextContains(QWidget* root, const QString& needle) {
    for (const auto& text : visibleTexts(root)) {
        if (text.contains(needle)) return true;
    }
    return false;
}

// Before a picture: every transition of the page (a panel rising, a sheet arriving) has ended.
bool atRest(QWidget& page) {
    return kit::testing::waitForTransitionsToEnd(&page);
}

void settle() {
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

QAbstractButton* buttonTitled(QMessageBox* box, const char* title) {
    for (auto* button : box->buttons()) {
        if (button->text() == QString::fromUtf8(title)) return button;
    }
    return nullptr;
}

class WardenTabWidgetTest : public ::testing::Test {
protected:
    FakeVariablesPageModel model;
    InMemoryPreferences preferences;
    std::unique_ptr<WardenTab> page;

    void open() {
        page = std::make_unique<WardenTab>(model, &preferences);
        page->resize(1040, 720);
        page->show();
        settle();
    }

    // A new temporary root holding the folder `project` with two environment files in it.
    static std::string makeEnvFolder() {
        char pattern[] = "/tmp/hw-variables-XXXXXX";
        EXPECT_TRUE(::mkdtemp(pattern));
        const std::string root = pattern;
        const std::string folder = root + "/project";
        EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
        for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
                 {".env", "API_KEY=never-shown-1\nDB_URL=never-shown-2\n"}, {".env.local", "TOKEN=never-shown-3\n"}}) {
            FILE* file = std::fopen((folder + "/" + name).c_str(), "w");
            std::fputs(text.c_str(), file);
            std::fclose(file);
            ::chmod((folder + "/" + name).c_str(), 0600);
        }
        return root;
    }

    // Plans the import of `root`'s project folder and waits for its review to show.
    void reviewImportOf(const std::string& root) {
        page->presenter().setPlanBuilder([root](const std::string& path) { return DotEnvImporter::plan(path, root); });
        page->presenter().importFolder(root + "/project");
        ASSERT_TRUE(QTest::qWaitFor([&] { return page->presenter().dotEnvImportPlan().has_value(); }, 10000));
        settle();
    }
};

TEST_F(WardenTabWidgetTest, EachBannerShowsWithItsIdentifierAndButton) {
    model.auditWarning = "Activity could not be recorded.";
    model.compatibility = SecretStoreCompatibilityState::requiresActiveNameConvergence;
    model.terminalsError = "damaged";
    model.agentFailed = true;
    model.canInstall = false;
    open();
    EXPECT_TRUE(anyTextContains(page.get(), "Activity could not be recorded."));
    EXPECT_TRUE(find(page.get(), "hushwarden.variables.compatibility-review"));
    EXPECT_TRUE(find(page.get(), "hushwarden.status.helper-mismatch"));
    EXPECT_TRUE(find(page.get(), "hushwarden.variables.agent-failure"));
    find<QAbstractButton>(page.get(), "hushwarden.variables.agent-failure.retry")->click();
    EXPECT_THAT(model.calls, ::testing::ElementsAre("startLocalAgent"));
    EXPECT_FALSE(find<QAbstractButton>(page.get(), "hushwarden.toolbar.add-variable")->isEnabled());

    std::vector<VariablesNavigation> went;
    QObject::connect(page.get(), &WardenTab::navigate, [&](VariablesNavigation to) { went.push_back(to); });
    for (auto* button : page->findChildren<QAbstractButton*>()) {
        if (button->text() == "Review" || button->text() == "View Activity") button->click();
    }
    EXPECT_EQ(went.size(), 2u);

    model.canInstall = true;
    model.installationSafe = false;
    model.agentFailed = false;
    model.publish();
    settle();
    EXPECT_TRUE(find(page.get(), "hushwarden.variables.shell-integration-install"));
    EXPECT_FALSE(find(page.get(), "hushwarden.variables.agent-failure"));
}

TEST_F(WardenTabWidgetTest, OpenAtLoginOfferAndStates) {
    model.offerLogin = true;
    model.listState = SecretListState::failure("Disk <b>error</b>.");
    open();
    EXPECT_TRUE(anyTextContains(page.get(), "Open Hushwarden when you log in?"));
    EXPECT_TRUE(anyTextContains(page.get(), "Nothing was changed. Disk <b>error</b>."));  // plain text
    find<QAbstractButton>(page.get(), "hushwarden.variables.load-failure.retry")->click();
    EXPECT_EQ(model.calls.front(), "reloadSecrets");
    for (const auto& [state, name] : std::vector<std::pair<SecretListState, const char*>>{
             {SecretListState::deviceKeyUnavailable(), "hushwarden.variables.secure-enclave-unavailable"},
             {SecretListState::loaded(), "hushwarden.variables.first-run"}}) {
        model.listState = state;
        model.publish();
        settle();
        EXPECT_TRUE(find(page.get(), name)) << name;
    }
}

// A load failure's panel taller than the room the banners leave it scrolls rather than cutting
// its text at top and bottom; Tab brings its text into view, and a redraw for a change elsewhere
// keeps the keyboard and the selection in the text.
TEST_F(WardenTabWidgetTest, ALoadFailureTooTallForItsRoomScrollsWithItsTextKeptWhole) {
    model.listState = SecretListState::failure("could not be verified");
    model.openFolderSentence =
        "The permissions of Hushwarden's data folder ~/.local/share/Hushwarden/com.hushwarden.app are unsafe: other "
        "accounts may read or change it, so Hushwarden does not use it. Run chmod 700 "
        "~/.local/share/Hushwarden/com.hushwarden.app, then quit and open Hushwarden again.";
    model.agentFailed = true;
    model.offerLogin = true;
    open();
    page->resize(820, 300);
    settle();
    QWidget* panel = find(page.get(), "hushwarden.variables.load-failure");
    ASSERT_NE(panel, nullptr);
    auto* text = panel->findChild<kit::SelectableText*>();
    ASSERT_NE(text, nullptr);
    EXPECT_GE(text->height(), text->heightForWidth(text->width())) << "lines of the text are cut";
    const auto inView = [&] { return text->visibleRegion().boundingRect() == text->rect(); };
    ASSERT_FALSE(inView()) << "the text shows whole without scrolling";
    find<QWidget>(page.get(), "hushwarden.toolbar.add-variable")->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < 8 && QApplication::focusWidget() != text; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        settle();
    }
    ASSERT_EQ(QApplication::focusWidget(), text);
    EXPECT_TRUE(inView()) << "the text is out of view";

    QTest::keyClick(text, Qt::Key_A, Qt::ControlModifier);
    ASSERT_EQ(text->selectedText(), text->text());
    model.busy = true;  // an operation elsewhere starts: the page redraws
    model.publish();
    settle();
    EXPECT_EQ(QApplication::focusWidget(), text);
    EXPECT_EQ(text->selectedText(), text->text());
}

TEST_F(WardenTabWidgetTest, RowSelectionOpensTheDetailPanelAndItsDialogs) {
    auto active = record("TOKEN", 1);
    active.note = "<i>production</i>";
    const auto inactive = record("TOKEN", 2, SecretAccessPolicy::global(), false);
    model.secretsValue = {active, inactive};
    open();
    page->presenter().toggleSelection(inactive);
    settle();
    ASSERT_TRUE(find(page.get(), "hushwarden.variable-detail"));
    find<QAbstractButton>(page.get(), "hushwarden.variable-detail.toggle-active")->click();
    settle();
    auto* alert = find<QMessageBox>(page.get(), "activationReplacement");
    ASSERT_TRUE(alert);
    EXPECT_THAT(alert->informativeText().toStdString(), ::testing::HasSubstr("described as “<i>production</i>”"));
    auto* informative = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_TRUE(informative);
    EXPECT_EQ(informative->textFormat(), Qt::PlainText);
    buttonTitled(alert, "Activate")->click();
    settle();
    EXPECT_FALSE(page->presenter().pendingActivationReplacement());

    find<QAbstractButton>(page.get(), "hushwarden.variable-detail.delete")->click();
    settle();
    auto* confirmation = find<QMessageBox>(page.get(), "deleteConfirmation");
    ASSERT_TRUE(confirmation);
    EXPECT_EQ(confirmation->text(), "Delete TOKEN?");
    buttonTitled(confirmation, "Delete permanently")->click();
    settle();
    EXPECT_THAT(model.calls, ::testing::Contains("deleteSecret TOKEN"));
    find<QAbstractButton>(page.get(), "hushwarden.variable-detail.close")->click();
    settle();
    EXPECT_FALSE(page->presenter().selectedSecretID());
}

// The detail panel opens and closes at once for the keyboard and for tests, with reduced
// motion or without; only its drawing rises in and sinks out for a moment.
TEST_F(WardenTabWidgetTest, TheDetailPanelComesAndGoesAtOnceAndOnlyItsDrawingMoves) {
    const auto secret = record("TOKEN", 1);
    model.secretsValue = {secret};
    open();
    for (const bool reduceMotion : {false, true}) {
        kit::applyKitReduceMotion(reduceMotion);
        page->presenter().toggleSelection(secret);
        EXPECT_TRUE(kit::transitionRunning(page.get())) << "reduce motion " << reduceMotion;
        QApplication::processEvents();  // new widgets in a shown layout show at the next turn
        auto* close = find<QAbstractButton>(page.get(), "hushwarden.variable-detail.close");
        ASSERT_TRUE(close);
        EXPECT_TRUE(close->isVisible());
        close->click();
        EXPECT_FALSE(close->isVisible()) << "closed at once";
        EXPECT_TRUE(kit::transitionRunning(page.get()));
        EXPECT_TRUE(kit::testing::waitForTransitionsToEnd(page.get()));
    }
    kit::applyKitReduceMotion(false);
}

// The list changes row by row: a change to one variable, the selected one or another,
// leaves the scroll where the person put it, the selection on its row and the focus in the
// detail panel.
TEST_F(WardenTabWidgetTest, AChangeToOneRowKeepsTheSelectionScrollAndFocus) {
    for (unsigned char i = 0; i < 200; ++i) {
        model.secretsValue.push_back(
            record("VARIABLE_" + std::to_string(1000 + i), i,
                   i % 2 ? SecretAccessPolicy::global() : variablestest::folders({{"/srv/app", 1, 7}})));
    }
    open();
    auto* table = find<QTreeView>(page.get(), "hushwarden.variables.table");
    ASSERT_TRUE(table);
    auto& list = page->listModel();
    const SecretMetadata chosen = model.secretsValue[121];
    // A click on the row, where the person sees it.
    table->scrollTo(list.indexOf(chosen.id));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(list.indexOf(chosen.id)).center());
    settle();
    ASSERT_EQ(page->presenter().selectedSecretID(), chosen.id);
    auto* panel = find(page.get(), "hushwarden.variable-detail");
    ASSERT_TRUE(panel);
    auto* edit = find<QAbstractButton>(page.get(), "hushwarden.variable-detail.edit");
    edit->setFocus();
    const int scroll = table->verticalScrollBar()->value();
    ASSERT_GT(scroll, 0);

    const auto stillInPlace = [&] {
        EXPECT_EQ(table->verticalScrollBar()->value(), scroll);
        EXPECT_EQ(page->presenter().selectedSecretID(), chosen.id);
        EXPECT_TRUE(list.indexOf(chosen.id).data(VariableSelectedRole).toBool());
    };
    // Another variable, on screen and off it.
    model.secretsValue[120].isActive = false;
    model.secretsValue[3].note = "moved on";
    model.publishSecrets();
    settle();
    stillInPlace();
    EXPECT_FALSE(list.indexOf(model.secretsValue[120].id).data(VariableActiveRole).toBool());
    EXPECT_EQ(find(page.get(), "hushwarden.variable-detail"), panel);
    EXPECT_EQ(QApplication::focusWidget(), edit);

    // The selected one itself: the panel shows what changed.
    model.secretsValue[121].note = "rotated";
    model.publishSecrets();
    settle();
    stillInPlace();
    EXPECT_TRUE(anyTextContains(page.get(), "rotated"));

    // A variable deleted elsewhere, and a page state change around it.
    model.secretsValue.erase(model.secretsValue.begin() + 150);
    model.busy = true;
    model.publish();
    settle();
    stillInPlace();
}

// The list by keyboard alone: Tab reaches it on a variable, the arrows walk the variables
// across sections (never onto a header), Return or Space opens and closes the details as a
// click does, the details follow the arrows while they show, Escape closes them, and Tab goes
// on into the panel's controls in the order they are read.
TEST_F(WardenTabWidgetTest, TheTableAnswersTheKeyboard) {
    const auto folder = variablestest::folders({{"/srv/app", 1, 7}});
    model.secretsValue = {record("ALPHA", 1), record("BRAVO", 2), record("CHARLIE", 3, folder),
                          record("DELTA", 4, folder)};
    open();
    page->activateWindow();
    QApplication::setActiveWindow(page.get());
    auto* table = find<VariableTable>(page.get(), "hushwarden.variables.table");
    ASSERT_TRUE(table);
    auto& list = page->listModel();
    const auto name = [&] {
        const SecretMetadata* secret = list.secretAt(table->currentIndex());
        return secret ? secret->name : std::string("(none)");
    };
    const auto press = [&](Qt::Key key) {
        QTest::keyClick(QApplication::focusWidget(), key);
        settle();
    };

    auto* search = find<QLineEdit>(page.get(), "hushwarden.warden.search");
    search->setFocus(Qt::OtherFocusReason);
    for (int i = 0; i < 8 && QApplication::focusWidget() != table; ++i) press(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), table) << "Tab never reached the list";
    EXPECT_EQ(name(), "ALPHA");
    EXPECT_TRUE(table->keyboardChoseRow());
    EXPECT_TRUE(kit::showsKeyboardFocus(table));

    struct Step {
        Qt::Key key;
        std::string row;                    // the keyboard's row afterwards
        std::optional<std::string> detail;  // the variable whose details show afterwards
    };
    const std::vector<Step> steps{
        {Qt::Key_Up, "ALPHA", std::nullopt},      // stays at the top
        {Qt::Key_Down, "BRAVO", std::nullopt},    // the arrows select without opening
        {Qt::Key_Down, "CHARLIE", std::nullopt},  // over the folder's header
        {Qt::Key_Left, "CHARLIE", std::nullopt},  // nothing to open or close across
        {Qt::Key_Return, "CHARLIE", "CHARLIE"},   // opens the details
        {Qt::Key_Up, "BRAVO", "BRAVO"},           // which follow the arrows
        {Qt::Key_End, "DELTA", "DELTA"},
        {Qt::Key_Space, "DELTA", std::nullopt},   // closes them as a second click does
        {Qt::Key_Home, "ALPHA", std::nullopt},
        {Qt::Key_Space, "ALPHA", "ALPHA"},
        {Qt::Key_D, "DELTA", "DELTA"},  // typing a name's first letter goes to it
        {Qt::Key_Home, "ALPHA", "ALPHA"},
        {Qt::Key_Escape, "ALPHA", std::nullopt},
        {Qt::Key_Enter, "ALPHA", "ALPHA"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(QKeySequence(step.key).toString().toStdString() + " to " + step.row);
        press(step.key);
        EXPECT_EQ(QApplication::focusWidget(), table);
        EXPECT_EQ(name(), step.row);
        const auto selected = page->presenter().selectedSecret();
        EXPECT_EQ(selected ? std::optional<std::string>(selected->name) : std::nullopt, step.detail);
        EXPECT_EQ(find(page.get(), "hushwarden.variable-detail") != nullptr, step.detail.has_value());
    }

    // On from the list into the open panel, then back.
    std::vector<std::string> order;
    for (int i = 0; i < 5; ++i) {
        press(Qt::Key_Tab);
        order.push_back(QApplication::focusWidget()->objectName().toStdString());
    }
    EXPECT_THAT(order, ::testing::ElementsAre("hushwarden.variable-detail.toggle-active", "hushwarden.variable-detail.delete",
                                              "hushwarden.variable-detail.edit", "hushwarden.variable-detail.reveal",
                                              "hushwarden.variable-detail.close"));
    for (int i = 0; i < 5; ++i) press(Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), table);
    EXPECT_EQ(name(), "ALPHA");  // the variable whose details show

    // The menu key opens the keyboard's row's menu, where the person is reading; Shift+F10 is
    // the same key, as everywhere on the desktop.
    const auto openRowMenu = [&](const std::function<void()>& key) {
        key();
        settle();
        QMenu* rowMenu = nullptr;
        for (auto* menu : page->findChildren<QMenu*>()) {
            if (menu->isVisible()) rowMenu = menu;
        }
        ASSERT_NE(rowMenu, nullptr);
        EXPECT_TRUE(table->visualRect(table->currentIndex()).contains(table->viewport()->mapFromGlobal(rowMenu->pos())));
        rowMenu->close();
        settle();
    };
    openRowMenu([&] {
        QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(0, 0), table->mapToGlobal(QPoint(0, 0)));
        QApplication::sendEvent(table, &menuKey);
    });
    {
        SCOPED_TRACE("Shift+F10");
        openRowMenu([&] { QTest::keyClick(table, Qt::Key_F10, Qt::ShiftModifier); });
    }

    // A click chooses with the mouse: the row it leaves is not the keyboard's any more.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(list.indexOf(model.secretsValue[1].id)).center());
    settle();
    EXPECT_FALSE(table->keyboardChoseRow());
    EXPECT_EQ(page->presenter().selectedSecret()->name, "BRAVO");
}

// Section headers stay at the top while their rows pass beneath them; a click there hits the
// header, not the row under it, and the arrows never leave a row hidden under it.
TEST_F(WardenTabWidgetTest, SectionHeadersStayPinnedWhileTheirRowsScroll) {
    for (unsigned char i = 0; i < 60; ++i) {
        model.secretsValue.push_back(record("VARIABLE_" + std::to_string(100 + i), i,
                                            i < 30 ? SecretAccessPolicy::global() : variablestest::folders({{"/srv/app", 1, 7}})));
    }
    open();
    auto* table = find<VariableTable>(page.get(), "hushwarden.variables.table");
    ASSERT_TRUE(table);
    auto& list = page->listModel();
    EXPECT_TRUE(table->pinnedHeaderRect().isEmpty()) << "at the top the header is in its own place";
    table->verticalScrollBar()->setValue(table->visualRect(list.indexOf(model.secretsValue[10].id)).top());
    settle();
    const QRect pinned = table->pinnedHeaderRect();
    ASSERT_FALSE(pinned.isEmpty());
    EXPECT_EQ(pinned.top(), 0);
    const QModelIndex hit = table->indexAt(pinned.center());
    EXPECT_TRUE(list.isHeader(hit));
    EXPECT_EQ(hit.data().toString(), "Global");
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, pinned.center());
    settle();
    EXPECT_FALSE(page->presenter().selectedSecretID());

    // Up from the first row in view: the row above comes out from under the header.
    table->setFocus(Qt::TabFocusReason);
    const QModelIndex firstShown = table->indexAt(QPoint(20, pinned.bottom() + 2));
    ASSERT_TRUE(list.secretAt(firstShown));
    table->setKeyboardRow(firstShown);
    QTest::keyClick(table, Qt::Key_Up);
    settle();
    EXPECT_GE(table->visualRect(table->currentIndex()).top(), table->pinnedHeaderRect().bottom());
}

// A screen reader reads the table by its name and each cell by what it says, the section
// headers by their titles.
TEST_F(WardenTabWidgetTest, TheTableAndItsCellsHaveAccessibleNames) {
    model.secretsValue = {record("API_TOKEN", 1), record("OLD_TOKEN", 2, SecretAccessPolicy::global(), false)};
    open();
    auto* table = find<QTreeView>(page.get(), "hushwarden.variables.table");
    QAccessibleInterface* view = QAccessible::queryAccessibleInterface(table);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->text(QAccessible::Name), QStringLiteral("Protected variables"));
    QStringList names;
    for (int i = 0; i < view->childCount(); ++i) {
        if (QAccessibleInterface* cell = view->child(i)) names << cell->text(QAccessible::Name);
    }
    for (const char* expected : {"Global", "Variable: API_TOKEN", "Active", "Availability: Global",
                                 "Variable: OLD_TOKEN", "Inactive"}) {
        EXPECT_TRUE(names.contains(QString::fromUtf8(expected))) << expected << "\n" << names.join(" | ").toStdString();
    }
}

TEST_F(WardenTabWidgetTest, RevealedValueIsNotSelectableAndCopiesOnlyOnRequest) {
    model.secretsValue = {record("API_KEY", 1)};
    model.reveal = [](const SecretMetadata& secret) {
        return std::optional<RevealedSecretValue>(RevealedSecretValue{secret, SecretBytes::copyOf("hunter2")});
    };
    open();
    QApplication::clipboard()->clear();
    page->presenter().revealValue(model.secretsValue[0]);
    settle();
    auto* box = find<QPlainTextEdit>(page.get(), "hushwarden.variable-value.raw");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->toPlainText(), "hunter2");
    EXPECT_EQ(box->textInteractionFlags(), Qt::NoTextInteraction);
    EXPECT_TRUE(QApplication::clipboard()->text().isEmpty());
    find<QAbstractButton>(page.get(), "hushwarden.variable-value.copy")->click();
    EXPECT_EQ(QApplication::clipboard()->text(QClipboard::Clipboard), "hunter2");
    if (QApplication::clipboard()->supportsSelection()) {
        EXPECT_TRUE(QApplication::clipboard()->text(QClipboard::Selection).isEmpty());
    }
    find<QAbstractButton>(page.get(), "hushwarden.variable-value.done")->click();
    settle();
    EXPECT_FALSE(page->presenter().revealedSecretValue());
    EXPECT_FALSE(find(page.get(), "hushwarden.variable-value.raw"));
    QApplication::clipboard()->clear();
}

TEST_F(WardenTabWidgetTest, ImportReviewOfRealFilesAndItsFinalQuestion) {
    const std::string root = makeEnvFolder();
    open();
    reviewImportOf(root);
    auto* review = find(page.get(), "hushwarden.dotenv-import.variables");
    ASSERT_TRUE(review);
    EXPECT_TRUE(anyTextContains(page.get(), "Found 3 variables in 2 files."));
    EXPECT_FALSE(anyTextContains(page.get(), "never-shown"));
    page->grab().save(QDir::temp().filePath("hw-variables-review.png"));
    find<QAbstractButton>(page.get(), "hushwarden.dotenv-import.confirm")->click();
    settle();
    auto* cancelFinal = find<QAbstractButton>(page.get(), "hushwarden.dotenv-import.destructive-cancel");
    ASSERT_TRUE(cancelFinal);
    // The question stands whole in the window; its title is short enough not to be cut.
    auto* question = qobject_cast<QMessageBox*>(cancelFinal->window());
    ASSERT_TRUE(question);
    EXPECT_EQ(question->windowTitle().toStdString(), "Confirm Import");
    EXPECT_EQ(question->text().toStdString(), "Import 3 variables and delete 2 source files?");
    cancelFinal->click();
    settle();
    EXPECT_TRUE(page->presenter().dotEnvImportPlan());  // the review stays
    find<QAbstractButton>(page.get(), "hushwarden.dotenv-import.confirm")->click();
    settle();
    find<QAbstractButton>(page.get(), "hushwarden.dotenv-import.destructive-confirm")->click();
    settle();
    EXPECT_FALSE(page->presenter().dotEnvImportPlan());
    ASSERT_TRUE(model.importedPlan);
    EXPECT_TRUE(find<QMessageBox>(page.get(), "importResult"));
    QDir(QString::fromStdString(root)).removeRecursively();
}

// Each alert the page shows names every control, and keys pressed without reading never say
// yes: Return presses the safe default, Escape acts as Cancel, and the page takes that path.
TEST_F(WardenTabWidgetTest, EveryAlertAnswersReturnAndEscapeSafelyAndNamesItsControls) {
    // A name the folder's files do not hold, or its review would offer no import.
    const auto active = record("API_TOKEN", 1);
    const auto inactive = record("API_TOKEN", 2, SecretAccessPolicy::global(), false);
    model.secretsValue = {active, inactive};
    const std::string root = makeEnvFolder();
    const auto press = [&](const char* button) {
        auto* found = find<QAbstractButton>(page.get(), button);
        ASSERT_TRUE(found) << button;
        found->click();
        settle();
    };
    WardenTabPresenter* presenter = nullptr;  // the page's, opened anew for each case
    struct Case {
        const char* alert;
        std::function<void()> open;
        std::string defaultButton;
        std::function<bool()> answered;  // the page is back where it was before the alert
    };
    const std::vector<Case> cases{
        {"Delete API_TOKEN?",
         [&] {
             presenter->toggleSelection(active);
             settle();
             press("hushwarden.variable-detail.delete");
         },
         "Cancel", [&] { return !presenter->pendingDeletion(); }},
        {"Activate API_TOKEN?",
         [&] {
             presenter->toggleSelection(inactive);
             settle();
             press("hushwarden.variable-detail.toggle-active");
         },
         "Cancel", [&] { return !presenter->pendingActivationReplacement(); }},
        {"Import 3 variables and delete 2 source files?",
         [&] {
             reviewImportOf(root);
             press("hushwarden.dotenv-import.confirm");
         },
         "Cancel", [&] { return presenter->dotEnvImportPlan() && !model.importedPlan; }},
        {"Import complete",
         [&] {
             reviewImportOf(root);
             press("hushwarden.dotenv-import.confirm");
             press("hushwarden.dotenv-import.destructive-confirm");
         },
         "Done", [&] { return !presenter->dotEnvImportResult(); }},
        {"Environment files could not be imported",
         [&] {
             presenter->setPlanBuilder(
                 [](const std::string&) -> DotEnvImportPlan { throw DotEnvImportError(DotEnvImportError::Code::noSupportedFiles); });
             presenter->importFolder(root);
         },
         "OK", [&] { return !presenter->dotEnvImportError(); }},
        // The folder picker's refusal closes alone; the picker stays open for another choice.
        // No wait alert comes before it, however slow the machine is to check.
        {"Choose a folder containing .env",
         [&] {
             page->folderPicker().setWaitLimit(std::chrono::minutes(10));
             page->folderPicker().setValidator(
                 [](const std::string&) { throw DotEnvImportError(DotEnvImportError::Code::noSupportedFiles); });
             page->folderPicker().present(page.get(), [](std::string) {});
             page->folderPicker().dialog()->selectFile(QDir::tempPath());
             QMetaObject::invokeMethod(page->folderPicker().dialog(), "accept");
         },
         "OK", [&] { return page->folderPicker().isPresenting() && page->folderPicker().dialog()->isVisible(); }},
    };
    for (const Case& c : cases) {
        for (const Qt::Key key : {Qt::Key_Escape, Qt::Key_Return}) {
            SCOPED_TRACE(std::string(c.alert) + (key == Qt::Key_Escape ? ", Escape" : ", Return"));
            model.importedPlan.reset();
            open();
            presenter = &page->presenter();
            c.open();
            QMessageBox* box = testing::openAlert();
            ASSERT_NE(box, nullptr);
            EXPECT_THAT(box->text().toStdString(), ::testing::StartsWith(c.alert));
            const std::vector<std::string> calls = model.calls;
            testing::expectAlertAnswers(*box, key, c.defaultButton);
            EXPECT_TRUE(QTest::qWaitFor(c.answered));
            EXPECT_EQ(model.calls, calls);  // nothing asked of the model
        }
    }
    page.reset();
    QDir(QString::fromStdString(root)).removeRecursively();
}

TEST_F(WardenTabWidgetTest, CommandLineRequestSheet) {
    const ManagementMutationPrompt prompt{
        Uuid::random(), {ManagementMutationKind::Add{"api_key", SecretAccessPolicy::global()}}, "<b>Evil</b> Term"};
    {
        ManagementMutationView view(model, prompt, "/home/ada");
        view.show();
        auto* request = find<QTextEdit>(&view, "hushwarden.command-line.request");
        ASSERT_TRUE(request);
        EXPECT_THAT(request->toPlainText().toStdString(), ::testing::HasSubstr("<b>Evil</b> Term"));
        EXPECT_TRUE(find(&view, "hushwarden.command-line.guidance"));
        EXPECT_EQ(view.confirmButton()->text(), "Keep Exact Name and Continue…");
        EXPECT_FALSE(view.confirmButton()->isEnabled());
        view.valueField()->setText(" secret ");
        EXPECT_TRUE(view.confirmButton()->isEnabled());
        view.confirm();
        EXPECT_TRUE(view.valueField()->text().isEmpty());
        ASSERT_TRUE(model.resolved);
        EXPECT_EQ(model.resolved->value.exposeText(), " secret ");  // nothing trimmed
    }
    EXPECT_EQ(model.calls.size(), 1u);  // answered once; closing adds nothing
    {
        ManagementMutationView view(model, {Uuid::random(), {ManagementMutationKind::Delete{record("A", 1)}}, "T"},
                                    "/home/ada");
        EXPECT_FALSE(view.valueField());
        EXPECT_TRUE(view.confirmButton()->isEnabled());
    }
    // Closed without an answer: cancelled.
    EXPECT_EQ(model.resolved->kind, ManagementMutationPromptResult::Kind::cancelled);
}

// Import .env over the desktop's chooser: the folder it answers is checked on the pool and
// chosen; one the importer refuses shows the importer's sentence over the page and chooses
// nothing; a cancel chooses nothing and opens no dialog of the application's own.
TEST_F(WardenTabWidgetTest, FolderPickerTakesTheFolderOfTheDesktopsChooser) {
    testing::PrivateSessionBus bus;
    ASSERT_TRUE(bus.started()) << "dbus-daemon did not start";
    testing::FakeFolderPortal portal(bus.connect("fake-portal"));
    ASSERT_TRUE(portal.registered());

    const testing::TempDirectory home;
    testing::makeDirectory(home / "project");
    open();
    DotEnvFolderPicker& picker = page->folderPicker();
    picker.setDesktopBus(bus.connect("picker"));
    picker.setHomeDirectory(home.path());
    std::vector<std::string> checked;
    bool refuse = false;
    picker.setValidator([&checked, &refuse](const std::string& folder) {
        checked.push_back(folder);  // one check at a time: the test waits for each
        if (refuse) throw DotEnvImportError(DotEnvImportError::Code::noSupportedFiles);
    });
    std::vector<std::string> chosen;
    const auto choose = [&] {
        picker.present(page.get(), [&](std::string folder) { chosen.push_back(std::move(folder)); });
        EXPECT_TRUE(picker.isPresenting());
        EXPECT_TRUE(QTest::qWaitFor([&] { return !picker.isPresenting(); }, 30000));
        fileWorkPool().waitForDone();
        settle();
        EXPECT_FALSE(picker.dialog()) << "the desktop answered: no dialog of the application's own";
    };
    portal.answerFolder(QString::fromStdString(home / "project"));
    choose();
    EXPECT_EQ(chosen, std::vector<std::string>{home / "project"});
    EXPECT_EQ(checked, std::vector<std::string>{home / "project"});
    EXPECT_EQ(portal.options.value("directory"), QVariant(true));
    EXPECT_EQ(portal.options.value("accept_label"), QVariant(QString("Choose")));

    refuse = true;
    choose();
    EXPECT_EQ(chosen.size(), 1u) << "a refused folder is not chosen";
    QMessageBox* refusal = hushwarden::testing::openAlert();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->windowTitle(), QStringLiteral("Choose an environment folder"));
    EXPECT_THAT(refusal->text().toStdString(), ::testing::HasSubstr("Choose a folder containing .env"));
    refusal->close();
    settle();

    portal.answerCancelled();
    choose();
    EXPECT_EQ(chosen.size(), 1u);
    EXPECT_EQ(checked.size(), 2u) << "a cancel checks nothing";
    EXPECT_EQ(portal.calls, 3);
}

// A desktop chooser that never answers is said so once the time to answer has passed while
// the window has the keyboard (an open chooser would have it), with Hushwarden's own dialog
// offered and Cancel ending the choice; one that answers with no folder on this computer opens
// that dialog with a word on why. Pictured in both schemes.
TEST_F(WardenTabWidgetTest, FolderPickerSaysWhenTheDesktopsChooserDoesNotAnswerOrGivesNoFolder) {
    testing::PrivateSessionBus bus;
    ASSERT_TRUE(bus.started()) << "dbus-daemon did not start";
    testing::FakeFolderPortal portal(bus.connect("fake-portal"));
    ASSERT_TRUE(portal.registered());
    open();
    page->activateWindow();
    QApplication::setActiveWindow(page.get());
    DotEnvFolderPicker& picker = page->folderPicker();
    picker.setDesktopBus(bus.connect("picker"));
    int chosen = 0;
    const QByteArray directory = qgetenv("HUSHWARDEN_SCREENSHOT_DIR");
    const QString out = directory.isEmpty() ? QDir::temp().filePath("hw-variables-screens") : QString(directory);
    QDir().mkpath(out);
    const auto picture = [&](QWidget* shown, const QString& name) {
        for (const bool dark : {false, true}) {
            variableskit::applyScheme(shown, dark);
            settle();
            EXPECT_TRUE(shown->grab().save(out + "/" + name + "-" + (dark ? "dark" : "light") + ".png"));
        }
    };

    portal.silent = true;  // takes the request, and its chooser never answers
    for (const bool useOwnDialog : {true, false}) {
        SCOPED_TRACE(useOwnDialog ? "Hushwarden's dialog" : "Cancel");
        picker.present(page.get(), [&](std::string) { ++chosen; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return picker.portalWaitAlert() != nullptr; }, 30000));
        QMessageBox* wait = picker.portalWaitAlert();
        EXPECT_EQ(hushwarden::testing::openAlert(), wait);
        EXPECT_EQ(wait->text().toStdString(),
                  "The desktop's folder chooser has not answered. If it did not open, choose the folder in "
                  "Hushwarden's own dialog instead.");
        EXPECT_FALSE(picker.dialog());
        if (useOwnDialog) {
            picture(wait, QStringLiteral("import-portal-not-answering"));
            QTest::keyClick(wait, Qt::Key_Return);
            settle();
            ASSERT_TRUE(picker.dialog());
            EXPECT_TRUE(picker.dialog()->isVisible());
            picker.dialog()->reject();
        } else {
            QTest::keyClick(wait, Qt::Key_Escape);
        }
        settle();
        EXPECT_FALSE(picker.portalWaitAlert());
        EXPECT_FALSE(picker.isPresenting());
    }

    portal.silent = false;
    for (const char* uri : {"sftp://example.com/project", "trash:///project"}) {
        SCOPED_TRACE(uri);
        portal.code = 0;
        portal.results = {{QStringLiteral("uris"), QStringList{QString::fromUtf8(uri)}}};
        picker.present(page.get(), [&](std::string) { ++chosen; });
        const auto why = [&]() -> QMessageBox* {
            QFileDialog* dialog = picker.dialog();
            return dialog != nullptr
                       ? dialog->findChild<QMessageBox*>(QStringLiteral("hushwarden.dotenv-import.portal-failed"))
                       : nullptr;
        };
        ASSERT_TRUE(QTest::qWaitFor([&] { return why() != nullptr; }, 30000))
            << (picker.dialog() ? "Hushwarden's dialog opened without a word" : "no dialog opened");
        settle();
        ASSERT_TRUE(why());
        EXPECT_TRUE(why()->isVisible());
        EXPECT_EQ(why()->text().toStdString(),
                  "The desktop's folder chooser gave no folder on this computer that Hushwarden can open, so "
                  "Hushwarden's own folder dialog opened instead. Choose the folder here.");
        if (std::string_view(uri).starts_with("sftp")) picture(why(), QStringLiteral("import-portal-no-local-folder"));
        why()->close();
        picker.dialog()->reject();
        settle();
        EXPECT_FALSE(picker.isPresenting());
    }
    EXPECT_EQ(chosen, 0);
}

TEST_F(WardenTabWidgetTest, FolderPickerShowsOneDialogAndRefusesWhatTheImporterRefuses) {
    open();
    DotEnvFolderPicker& picker = page->folderPicker();
    picker.setWaitLimit(std::chrono::minutes(10));  // the refusal is the only alert, however slow the check
    picker.setValidator([](const std::string&) { throw DotEnvImportError(DotEnvImportError::Code::noSupportedFiles); });
    int first = 0;
    int second = 0;
    picker.present(page.get(), [&](std::string) { ++first; });
    QFileDialog* dialog = picker.dialog();
    ASSERT_TRUE(dialog);
    picker.present(page.get(), [&](std::string) { ++second; });
    EXPECT_EQ(picker.dialog(), dialog);  // still the one dialog
    dialog->selectFile(QDir::tempPath());
    QMetaObject::invokeMethod(dialog, "accept");  // refused: stays open with the sentence
    // The check answers from the file pool.
    QMessageBox* refusal = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (refusal = dialog->findChild<QMessageBox*>()) != nullptr; }));
    EXPECT_TRUE(picker.isPresenting());
    EXPECT_THAT(refusal->text().toStdString(), ::testing::HasSubstr("Choose a folder containing .env"));
    refusal->close();
    dialog->reject();
    settle();
    EXPECT_FALSE(picker.isPresenting());
    EXPECT_EQ(first + second, 0);
    picker.setValidator([](const std::string&) {});
    std::string chosen;
    picker.present(page.get(), [&](std::string folder) { chosen = std::move(folder); });
    ASSERT_TRUE(picker.dialog());
    picker.dialog()->setDirectory(QDir::tempPath());
    picker.dialog()->selectFile(QDir::tempPath());
    QMetaObject::invokeMethod(picker.dialog(), "accept");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !chosen.empty(); }));
    settle();
    EXPECT_EQ(second, 0);  // the dropped completion is never called
}

// A folder under /proc is refused with a sentence that names a command, "pwd -P": the
// alert's text never breaks the command over two lines ("pwd -" and "P"), at whatever width
// the alert's label wraps it.
TEST_F(WardenTabWidgetTest, FolderPickerRefusalOfAProcFolderKeepsItsCommandWhole) {
    open();
    DotEnvFolderPicker& picker = page->folderPicker();
    picker.setWaitLimit(std::chrono::minutes(10));
    picker.present(page.get(), [](std::string) {});
    QFileDialog* dialog = picker.dialog();
    ASSERT_TRUE(dialog);
    dialog->selectFile(QStringLiteral("/proc/self/cwd"));
    QMetaObject::invokeMethod(dialog, "accept");
    QMessageBox* refusal = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (refusal = dialog->findChild<QMessageBox*>()) != nullptr; }, 30'000));
    ASSERT_THAT(kit::withoutJoiners(refusal->text()).toStdString(), ::testing::HasSubstr("as pwd -P prints it"));
    auto* label = refusal->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    ASSERT_NE(label, nullptr);
    const QString command = QStringLiteral("pwd -P");
    for (int width = QFontMetrics(label->font()).horizontalAdvance(command) + 8; width <= 700; width += 5) {
        EXPECT_FALSE(kit::testing::wrapSplits(label->text(), label->font(), width, command)) << width;
    }
    refusal->close();
    dialog->reject();
    settle();
}

// The expiration labels take their tone: an expired one red, one due soon orange, a later
// one the secondary grey; and the pictures of the page a person reads with a selected row,
// the organize menu and the import review, in both schemes.
TEST_F(WardenTabWidgetTest, ExpirationsTakeTheirToneAndThePageIsPictured) {
    const Date now = Date::now();
    auto expired = record("EXPIRED_TOKEN", 1);
    expired.expiresAt = now.addingSeconds(-3600);
    expired.note = "Rotated by the release job";
    auto soon = record("SOON_TOKEN", 2);
    soon.expiresAt = now.addingSeconds(3 * 86400.0);
    auto later = record("LATER_TOKEN", 3);
    later.expiresAt = now.addingSeconds(40 * 86400.0);
    auto idle = record("IDLE_TOKEN", 4, SecretAccessPolicy::global(), false);
    idle.note = "Kept for the old deploy script";
    const auto folder = variablestest::folders({{"/srv/orchard", 1, 9}});
    model.secretsValue = {expired, soon, later, idle, record("ORCHARD_DB_URL", 5, folder),
                          record("ORCHARD_API_KEY", 6, folder), record("bad-name", 7)};
    const std::string root = makeEnvFolder();
    const QByteArray directory = qgetenv("HUSHWARDEN_SCREENSHOT_DIR");
    const QString out = directory.isEmpty() ? QDir::temp().filePath("hw-variables-screens") : QString(directory);
    QDir().mkpath(out);
    for (const bool dark : {false, true}) {
        const QString scheme = dark ? QStringLiteral("dark") : QStringLiteral("light");
        open();
        variableskit::applyScheme(page.get(), dark);
        page->activateWindow();
        QApplication::setActiveWindow(page.get());
        auto* table = find<VariableTable>(page.get(), "hushwarden.variables.table");
        ASSERT_TRUE(table);
        auto& list = page->listModel();
        settle();
        ASSERT_TRUE(atRest(*page));
        // How many pixels of a variable's name cell are of a colour.
        const QImage rows = table->viewport()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        const auto inked = [&](const SecretMetadata& secret, auto isTone) {
            const QRect cell = table->visualRect(list.indexOf(secret.id));
            int count = 0;
            for (int y = cell.top(); y <= cell.bottom(); ++y) {
                for (int x = cell.left(); x <= cell.right(); ++x) {
                    if (isTone(rows.pixelColor(x, y))) ++count;
                }
            }
            return count;
        };
        const auto red = [](const QColor& c) { return c.red() > c.green() + 70 && c.red() > c.blue() + 70 && c.green() < 110; };
        const auto orange = [](const QColor& c) {
            return c.red() > c.blue() + 90 && c.green() > c.blue() + 30 && c.red() > c.green() + 25;
        };
        EXPECT_GT(inked(expired, red), 20) << "the expired label is red";
        EXPECT_LT(inked(later, red), 5);
        EXPECT_GT(inked(soon, orange), 20) << "the label of one due soon is orange";
        EXPECT_LT(inked(later, orange), 5) << "a later one is grey";

        // A row the keyboard chose and opened, with its details below.
        table->setFocus(Qt::TabFocusReason);
        table->setKeyboardRow(list.indexOf(soon.id));
        QTest::keyClick(table, Qt::Key_Return);
        settle();
        ASSERT_TRUE(atRest(*page));
        EXPECT_TRUE(page->grab().save(out + "/variables-selected-" + scheme + ".png"));

        // The organize menu's two sections under their headings.
        auto* organize = find<QToolButton>(page.get(), "hushwarden.toolbar.organize");
        ASSERT_TRUE(organize);
        QMenu* menu = organize->menu();
        menu->ensurePolished();
        menu->adjustSize();
        EXPECT_TRUE(menu->grab().save(out + "/organize-menu-" + scheme + ".png"));

        QTest::keyClick(table, Qt::Key_Escape);
        reviewImportOf(root);
        ASSERT_TRUE(atRest(*page));
        EXPECT_TRUE(page->grab().save(out + "/import-review-" + scheme + ".png"));
        page->presenter().cancelImportReview();
        settle();
    }
    QDir(QString::fromStdString(root)).removeRecursively();
}

// A folder that does not respond, as a person sees it: the row says so after its folders, and
// the details name the folder; pictured in both schemes.
TEST_F(WardenTabWidgetTest, AFolderThatDoesNotRespondIsNamedOnItsRowAndInItsDetails) {
    const testing::TempDirectory home;
    testing::makeDirectory(home / "share");
    testing::makeDirectory(home / "work");
    const auto stalled = std::make_shared<variablestest::StalledFolder>();
    stalled->folder = ScopedDirectory::resolvingUserPath(home / "share", "/").canonicalPath;
    stalled->fifo = home / "stalled";
    ASSERT_EQ(::mkfifo(stalled->fifo.c_str(), 0600), 0);
    const variablestest::StalledFolderAnswersAtEnd release{*stalled};
    const auto share = record("SHARE_TOKEN", 1,
                              variablestest::folders({ScopedDirectory::resolvingUserPath(home / "share", "/")}));
    model.secretsValue = {share, record("WORK_TOKEN", 2,
                                        variablestest::folders({ScopedDirectory::resolvingUserPath(home / "work", "/")}))};
    open();
    page->presenter().setHomeDirectory(home.path());
    page->presenter().setSelectorReader(variablestest::readerWith(stalled));
    page->presenter().checkSelectorFiles();
    auto& list = page->listModel();
    const auto rowText = [&] {
        return list.data(list.indexOf(share.id).siblingAtColumn(VariableListModel::availabilityColumn), Qt::DisplayRole)
            .toString();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowText().endsWith(QStringLiteral("Folder not responding")); }, 20000))
        << rowText().toStdString();
    auto* table = find<VariableTable>(page.get(), "hushwarden.variables.table");
    ASSERT_TRUE(table);
    table->setFocus(Qt::TabFocusReason);
    table->setKeyboardRow(list.indexOf(share.id));
    QTest::keyClick(table, Qt::Key_Return);
    settle();
    auto* said = find<QLabel>(page.get(), "hushwarden.variable-detail.folder-not-responding");
    ASSERT_TRUE(said);
    EXPECT_TRUE(said->text().startsWith(QStringLiteral("~/share is not responding"))) << said->text().toStdString();
    const QByteArray directory = qgetenv("HUSHWARDEN_SCREENSHOT_DIR");
    const QString out = directory.isEmpty() ? QDir::temp().filePath("hw-variables-screens") : QString(directory);
    QDir().mkpath(out);
    for (const bool dark : {false, true}) {
        variableskit::applyScheme(page.get(), dark);
        settle();
        ASSERT_TRUE(atRest(*page));
        EXPECT_TRUE(page->grab().save(out + "/folder-not-responding-" + (dark ? "dark" : "light") + ".png"));
    }
    EXPECT_EQ(stalled->readings, 1);
}

// The import's plan reads a folder on a mount whose server read the request and will never
// answer, as a share whose server went away: the page says which folder it waits on, with a
// Cancel that ends the wait at once by keyboard, and Import .env is offered again. Before, the
// button stayed disabled with nothing to cancel for as long as the mount.
TEST_F(WardenTabWidgetTest, AnImportWaitingOnAFolderThatDoesNotAnswerSaysWhereAndCancels) {
    const testing::TempDirectory home;
    testing::makeDirectory(home / "share");
    std::string whyNot;
    std::unique_ptr<testing::SilentFuseMount> mount = testing::SilentFuseMount::mount(home / "share", whyNot);
    if (!mount) GTEST_SKIP() << whyNot;
    open();
    page->presenter().setHomeDirectory(home.path());
    page->presenter().setPlanBuilder([root = home.path()](const std::string& path) {
        return DotEnvImporter::plan(path, root);
    });
    page->presenter().importFolder(home / "share/project");
    ASSERT_TRUE(mount->waitForRequests(1)) << "the plan never reached the mount";
    auto* import = find<QAbstractButton>(page.get(), "hushwarden.toolbar.import-dotenv");
    ASSERT_TRUE(import);
    EXPECT_FALSE(import->isEnabled());
    // Once the folder has not answered for a while (3 s).
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->presenter().importWaitFolder().has_value(); }, 30000));
    QMessageBox* wait = hushwarden::testing::openAlert();
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait->objectName(), QStringLiteral("importWait"));
    EXPECT_EQ(wait->text().toStdString(), "Waiting for ~/share/project");
    // The path is kept whole on its line by word joiners between its characters.
    EXPECT_THAT(wait->informativeText().remove(QChar(0x2060)).toStdString(),
                ::testing::HasSubstr("~/share/project is not responding"));
    const QByteArray directory = qgetenv("HUSHWARDEN_SCREENSHOT_DIR");
    const QString out = directory.isEmpty() ? QDir::temp().filePath("hw-variables-screens") : QString(directory);
    QDir().mkpath(out);
    for (const bool dark : {false, true}) {
        variableskit::applyScheme(page.get(), dark);
        variableskit::applyScheme(wait, dark);
        settle();
        EXPECT_TRUE(wait->grab().save(out + "/import-waiting-" + (dark ? "dark" : "light") + ".png"));
    }
    // Escape, as Cancel: the wait ends though the mount never answers.
    hushwarden::testing::expectAlertAnswers(*wait, Qt::Key_Escape, "Cancel");
    settle();
    EXPECT_FALSE(page->presenter().isBuildingImportPlan());
    EXPECT_TRUE(import->isEnabled());
    EXPECT_FALSE(page->presenter().importWaitFolder());
    // The mount's end lets the reading go; what it brings back shows nowhere.
    mount.reset();
    fileWorkPool().waitForDone();
    settle();
    EXPECT_FALSE(page->presenter().dotEnvImportError());
    EXPECT_FALSE(page->presenter().dotEnvImportPlan());
}

// Folders chosen in a share whose server read each request and will never answer: each check
// is said to wait, by name, and Cancel ends it at once, leaving its worker stuck there. Once as
// many are stuck as the process keeps, a check that needs a new worker is refused at once in
// words, as is a look again into a folder a worker is stuck in: no wait, no thread of the file
// pool held. Once the share is gone, a healthy folder is taken. Before, each cancelled check
// kept a thread of the file pool in the share for good, and after four no folder was checked at
// all, not even to refuse it.
TEST_F(WardenTabWidgetTest, CancelledChecksInAShareThatStoppedAnsweringHoldUpNoHealthyFolder) {
    const testing::TempDirectory home;
    testing::makeDirectory(home / "share");
    // Apart from the share: Qt's dialog looks at the folders it shows on the window's thread.
    const testing::TempDirectory elsewhere;
    testing::makeDirectory(elsewhere / "project");
    testing::writeFile(elsewhere / "project/.env", "API_KEY=never-shown\n");
    std::string whyNot;
    std::unique_ptr<testing::SilentFuseMount> mount = testing::SilentFuseMount::mount(home / "share", whyNot);
    if (!mount) GTEST_SKIP() << whyNot;
    FolderWorkers::setProgram(HUSHWARDEN_TEST_FOLDER_WORKER);
    const auto unset = qScopeGuard([] { FolderWorkers::setProgram({}); });
    testing::MountWatchdog watchdog(mount, std::chrono::seconds(240));
    open();
    DotEnvFolderPicker& picker = page->folderPicker();
    picker.setHomeDirectory(home.path());
    picker.setDesktopBus(std::nullopt);
    const auto project = [&](std::size_t n) { return home / ("share/project" + std::to_string(n)); };
    for (std::size_t cancel = 1; cancel <= StuckWorkers::limit; ++cancel) {
        SCOPED_TRACE(cancel);
        picker.check(project(cancel));
        ASSERT_TRUE(mount->waitForRequests(static_cast<int>(cancel))) << "the check never reached the share";
        // Once the folder has not answered for a while (3 s).
        ASSERT_TRUE(QTest::qWaitFor([&] { return picker.waitAlert() != nullptr; }, 30000));
        QMessageBox* wait = picker.waitAlert();
        EXPECT_EQ(wait->text().toStdString(), "Waiting for ~/share/project" + std::to_string(cancel));
        EXPECT_THAT(wait->informativeText().remove(QChar(0x2060)).toStdString(),
                    ::testing::HasSubstr("is not responding"));
        hushwarden::testing::expectAlertAnswers(*wait, Qt::Key_Escape, "Cancel");
        settle();
        EXPECT_FALSE(picker.isChecking());
    }
    // Refused at once, in words the person reads; the wait alert never comes.
    using Code = DotEnvImportError::Code;
    const std::vector<std::pair<std::string, Code>> refusals = {
        {project(1), Code::folderNotResponding},
        {project(StuckWorkers::limit + 1), Code::tooManyFolderLooksWaiting},
    };
    for (const auto& [folder, code] : refusals) {
        SCOPED_TRACE(folder);
        picker.check(folder);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.isChecking(); }, 30000)) << "the check waited";
        EXPECT_FALSE(picker.waitAlert());
        QMessageBox* refusal = hushwarden::testing::openAlert();
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->text().toStdString(), DotEnvImportError(code).what());
        EXPECT_EQ(hushwarden::testing::pressAndClose(*refusal, Qt::Key_Return), "OK");
        settle();
    }
    EXPECT_FALSE(watchdog.stop()) << "a check waited in the share";
    // The share's end lets its stuck workers go; the next folder gets a new one.
    mount.reset();
    ASSERT_TRUE(QTest::qWaitFor([] { return StuckWorkers::stuck().empty(); }, 30000))
        << "the stuck workers were not seen to end";
    std::optional<std::string> chosen;
    picker.present(page.get(), [&](std::string folder) { chosen = std::move(folder); });
    ASSERT_TRUE(picker.dialog());
    picker.dialog()->selectFile(QString::fromStdString(elsewhere / "project"));
    QMetaObject::invokeMethod(picker.dialog(), "accept");
    EXPECT_TRUE(QTest::qWaitFor([&] { return chosen.has_value(); }, 30000)) << "the healthy folder was not checked";
    EXPECT_EQ(chosen.value_or(""), elsewhere / "project");
    fileWorkPool().waitForDone();
}

// The folder picker checks a chosen folder on the file pool: a check that does not come back,
// as on a mount whose server went away, leaves the window's thread free, the page's wait alert
// names the folder after a while, and Cancel ends the wait at once with nothing chosen, Qt's
// dialog still open for another folder. Before, the check ran inside Choose on the window's
// thread and the whole window hung with it. The check is held by a gate rather than a silent
// mount: Qt's dialog itself would look at such a mount on the window's thread.
TEST_F(WardenTabWidgetTest, AFolderCheckThatDoesNotComeBackLeavesTheWindowFreeAndCancels) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        int entered = 0;
        bool left = false;
    };
    const auto gate = std::make_shared<Gate>();
    const auto release = [gate] {
        {
            const std::lock_guard lock(gate->mutex);
            gate->open = true;
        }
        gate->opened.notify_all();
    };
    const auto releaseOnExit = qScopeGuard(release);  // a failed check leaves no worker held
    const testing::TempDirectory home;
    testing::makeDirectory(home / "project");
    open();
    DotEnvFolderPicker& picker = page->folderPicker();
    picker.setHomeDirectory(home.path());
    picker.setValidator([gate](const std::string&) {
        std::unique_lock lock(gate->mutex);
        ++gate->entered;
        // Bounded, so that a check run on the window's thread fails the test rather than hanging it.
        gate->opened.wait_for(lock, std::chrono::seconds(30), [&] { return gate->open; });
        gate->left = true;
    });
    std::optional<std::string> chosen;
    picker.present(page.get(), [&](std::string folder) { chosen = std::move(folder); });
    ASSERT_TRUE(picker.dialog());
    picker.dialog()->selectFile(QString::fromStdString(home / "project"));
    QMetaObject::invokeMethod(picker.dialog(), "accept");
    // Choose has returned while the check is held.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const std::lock_guard lock(gate->mutex);
        return gate->entered == 1;
    }));
    EXPECT_TRUE(picker.isChecking());
    // Once the folder has not answered for a while (3 s).
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker.waitAlert() != nullptr; }, 30000));
    {
        const std::lock_guard lock(gate->mutex);
        EXPECT_FALSE(gate->left) << "the window's thread answered only once the check had come back";
    }
    QMessageBox* wait = picker.waitAlert();
    EXPECT_EQ(wait->objectName(), QStringLiteral("importWait"));
    EXPECT_EQ(wait->text().toStdString(), "Waiting for ~/project");
    EXPECT_THAT(wait->informativeText().remove(QChar(0x2060)).toStdString(),
                ::testing::HasSubstr("~/project is not responding"));
    const QByteArray directory = qgetenv("HUSHWARDEN_SCREENSHOT_DIR");
    const QString out = directory.isEmpty() ? QDir::temp().filePath("hw-variables-screens") : QString(directory);
    QDir().mkpath(out);
    for (const bool dark : {false, true}) {
        variableskit::applyScheme(picker.dialog(), dark);
        variableskit::applyScheme(wait, dark);
        settle();
        EXPECT_TRUE(wait->grab().save(out + "/folder-check-waiting-" + (dark ? "dark" : "light") + ".png"));
    }
    hushwarden::testing::expectAlertAnswers(*wait, Qt::Key_Escape, "Cancel");
    settle();
    EXPECT_FALSE(picker.isChecking());
    EXPECT_FALSE(picker.waitAlert());
    ASSERT_TRUE(picker.dialog());
    EXPECT_TRUE(picker.dialog()->isVisible()) << "Qt's dialog stays open for another folder";
    // The check comes back late: it chooses nothing.
    release();
    fileWorkPool().waitForDone();
    settle();
    EXPECT_FALSE(chosen.has_value());
    ASSERT_TRUE(picker.dialog());
    picker.dialog()->reject();
    settle();
    EXPECT_FALSE(picker.isPresenting());
    EXPECT_FALSE(chosen.has_value());
}

TEST_F(WardenTabWidgetTest, ScreenshotsOfThePreviewListInEachGroupingAndScheme) {
    model.secretsValue = developmentPreviewSecrets();
    // Rows with an expiration show its clock: one with a note above it, one without.
    for (const std::size_t row : {std::size_t{1}, std::size_t{2}}) {
        model.secretsValue[row].expiresAt = Date::now().addingSeconds(3 * 86400.0);
    }
    model.teamSigned = false;
    const QByteArray directory = qgetenv("HUSHWARDEN_SCREENSHOT_DIR");
    const QString out = directory.isEmpty() ? QDir::temp().filePath("hw-variables-screens") : QString(directory);
    QDir().mkpath(out);
    for (const bool dark : {false, true}) {
        for (const auto grouping : VariableListTexts::allGroupings) {
            open();
            variableskit::applyScheme(page.get(), dark);
            page->presenter().setGrouping(grouping);
            if (grouping == VariableGrouping::name) page->presenter().toggleSelection(model.secretsValue[3]);
            settle();
            EXPECT_TRUE(atRest(*page));
            auto* table = find<QTreeView>(page.get(), "hushwarden.variables.table");
            ASSERT_TRUE(table);
            EXPECT_GT(table->model()->rowCount(), 0);
            const QString file = out + "/variables-" + QString::fromLatin1(VariableListTexts::rawValue(grouping).data()) +
                                 (dark ? "-dark.png" : "-light.png");
            EXPECT_TRUE(page->grab().save(file)) << file.toStdString();
        }
    }
    // The banners, the offer and a revealed value over the page.
    model.auditWarning = "Encrypted activity could not be recorded.";
    model.terminalsError = "damaged";
    model.agentFailed = true;
    model.offerLogin = true;
    model.reveal = [](const SecretMetadata& secret) {
        return std::optional<RevealedSecretValue>(RevealedSecretValue{secret, SecretBytes::copyOf("sample-value")});
    };
    for (const bool dark : {false, true}) {
        open();
        variableskit::applyScheme(page.get(), dark);
        settle();
        EXPECT_TRUE(atRest(*page));
        EXPECT_TRUE(page->grab().save(out + (dark ? "/banners-dark.png" : "/banners-light.png")));
        page->presenter().revealValue(model.secretsValue[0]);
        settle();
        EXPECT_TRUE(atRest(*page));
        EXPECT_TRUE(page->grab().save(out + (dark ? "/reveal-dark.png" : "/reveal-light.png")));
    }
    // A state in place of the list: the load failure with its action.
    model.agentFailed = false;
    model.offerLogin = false;
    model.listState = SecretListState::failure("The store could not be read.");
    for (const bool dark : {false, true}) {
        open();
        variableskit::applyScheme(page.get(), dark);
        settle();
        EXPECT_TRUE(find(page.get(), "hushwarden.variables.load-failure.retry"));
        EXPECT_TRUE(atRest(*page));
        EXPECT_TRUE(page->grab().save(out + (dark ? "/state-dark.png" : "/state-light.png")));
    }
}

}  // namespace
}  // namespace hushwarden
