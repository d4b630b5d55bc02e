// The copy's folder dialog, typed at as a keyboard types, in a temporary home of real folders:
// what its name field's completion offers for a path from `/`, from the home and from the
// folder it shows, and which folder a typed path chooses.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractItemView>
#include <QCompleter>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScopeGuard>
#include <QSettings>
#include <QTest>
#include <QWidget>

#include "app/components/OwnFolderDialog.h"
#include "app/components/testing/KitHeadless.h"
#include "tests/testkit/SilentFuseMount.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using Names = std::vector<std::string>;

// Every wait ends as soon as what it waits for shows; the limit leaves room for a sanitized
// build on a busy machine.
constexpr int kWaitMilliseconds = 30'000;

// A home of folders, a hidden one and a file among them; the dialog starts in ~/start.
class OwnFolderDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        kit::testing::headlessKitApplication();
        ownHome_ = qgetenv("HOME");
        qputenv("HOME", QByteArray::fromStdString(home_.path()));
        // Qt's dialog writes its state into the user's settings as it closes: kept in this home.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(home_ / ".config"));
        for (const char* folder : {"web", "work", "pads", "papers", ".hidden", "start", "start/sub", "start/subway",
                                   "start/other"}) {
            testing::makeDirectory(home_ / folder);
        }
        testing::writeFile(home_ / "pa.txt", "not a folder");
    }
    void TearDown() override { qputenv("HOME", ownHome_); }

    [[nodiscard]] QString start() const { return QString::fromStdString(home_ / "start"); }

    // The window shown with the keyboard in `edit`, as the person meets it.
    static bool withKeyboard(QWidget& window, QLineEdit& edit) {
        window.show();
        window.activateWindow();
        if (!QTest::qWaitForWindowActive(&window)) return false;
        edit.setFocus();
        return QTest::qWaitFor([&] { return edit.hasFocus(); }, kWaitMilliseconds);
    }

    // The dialog's name field, with the keyboard.
    static QLineEdit* typedInto(OwnFolderDialog& dialog) {
        auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (edit == nullptr || !withKeyboard(dialog, *edit)) return nullptr;
        return edit;
    }

    // What the completion list shows; none while it is not up.
    static Names offered(const QCompleter& completer) {
        Names rows;
        if (!completer.popup()->isVisible()) return rows;
        const QAbstractItemModel* shown = completer.popup()->model();
        for (int row = 0; row < shown->rowCount(); ++row) {
            rows.push_back(shown->index(row, 0).data().toString().toStdString());
        }
        return rows;
    }

    // Once the folder typed so far is listed: the completer's own names are in.
    static bool listed(const QCompleter& completer) {
        return QTest::qWaitFor([&] { return completer.model()->rowCount() > 0; }, kWaitMilliseconds);
    }

    testing::TempDirectory home_;
    QByteArray ownHome_;
};

// The folder typed so far, from `/`, the home or the folder shown, is listed and its folders
// offered as the path was written. The list comes up by itself once a name is begun or the
// home is asked for (`~` alone or `~/`), and at Ctrl+Down for another folder typed whole.
TEST_F(OwnFolderDialogTest, typedPathsAreCompletedFromTheRootTheHomeAndTheShownFolder) {
    struct Case {
        const char* label;
        std::string typed;
        bool comesUp;
        Names offered;
    };
    const std::string home = home_.path();
    const Names homeFolders{"pads", "papers", "start", "web", "work"};
    const auto under = [&](const std::string& written) {
        Names paths;
        for (const std::string& name : homeFolders) paths.push_back(written + name);
        return paths;
    };
    const std::vector<Case> cases{
        {"an absolute path", home + "/start/su", true, {home + "/start/sub", home + "/start/subway"}},
        {"the home alone", "~", true, under("~/")},
        {"the home typed whole", "~/", true, under("~/")},
        {"a name begun in the home", "~/pa", true, {"~/pads", "~/papers"}},
        {"a folder inside the home", "~/start/s", true, {"~/start/sub", "~/start/subway"}},
        {"a name in the shown folder", "sub", true, {"sub", "subway"}},
        {"the shown folder's parent", "../", false, under("../")},
        {"a name begun in the shown folder's parent", "../w", true, {"../web", "../work"}},
        {"a name that matches nothing", "~/zz", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OwnFolderDialog dialog(QStringLiteral("Choose"), QStringLiteral("Choose"), start());
        QLineEdit* edit = typedInto(dialog);
        ASSERT_NE(edit, nullptr);
        QCompleter* completer = edit->completer();
        ASSERT_NE(completer, nullptr);
        QTest::keyClicks(edit, QString::fromStdString(c.typed));
        ASSERT_TRUE(listed(*completer)) << "the folder typed was never listed";
        EXPECT_EQ(completer->popup()->isVisible(), c.comesUp);
        if (!completer->popup()->isVisible()) QTest::keyClick(edit, Qt::Key_Down, Qt::ControlModifier);
        EXPECT_EQ(offered(*completer), c.offered);
        EXPECT_EQ(edit->text().toStdString(), c.typed) << "the completion changed what was typed";
        completer->popup()->hide();
    }
}

// The folder a typed path chooses is the one its completion read: a `~/` path the home's even
// where the folder shown holds a folder named `~`, a relative one the shown folder's, whether
// taken from the completion list or typed whole. One that names no folder chooses nothing.
TEST_F(OwnFolderDialogTest, aTypedPathChoosesTheFolderItsCompletionRead) {
    testing::makeDirectory(home_ / "start/~");
    testing::makeDirectory(home_ / "start/~/web");
    struct Case {
        const char* label;
        std::string typed;
        bool fromTheList;
        std::string chosen;
    };
    const std::string home = home_.path();
    const std::vector<Case> cases{
        {"a name in the home from the list", "~/we", true, home + "/web"},
        {"a name in the home typed whole", "~/web", false, home + "/web"},
        {"the home alone", "~", false, home},
        {"a name in the shown folder from the list", "subw", true, home + "/start/subway"},
        {"a name in the shown folder typed whole", "sub", false, home + "/start/sub"},
        {"a name in the shown folder's parent", "../work", false, home + "/work"},
        {"an absolute path", home + "/pads", false, home + "/pads"},
        {"a name of no folder", "~/pa.txt", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OwnFolderDialog dialog(QStringLiteral("Choose"), QStringLiteral("Choose"), start());
        QLineEdit* edit = typedInto(dialog);
        ASSERT_NE(edit, nullptr);
        QCompleter* completer = edit->completer();
        ASSERT_NE(completer, nullptr);
        QTest::keyClicks(edit, QString::fromStdString(c.typed));
        if (c.fromTheList) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return completer->popup()->isVisible(); }, kWaitMilliseconds))
                << "no completion came up";
            QTest::keyClick(completer->popup(), Qt::Key_Down);
            QTest::keyClick(completer->popup(), Qt::Key_Return);
        } else {
            QTest::keyClick(edit, Qt::Key_Return);
        }
        if (c.chosen.empty()) {
            EXPECT_TRUE(dialog.isVisible()) << "a path of no folder ended the dialog";
            EXPECT_EQ(dialog.chosenFolder(), QString());
            const auto* alert = dialog.findChild<QMessageBox*>(QStringLiteral("hushwarden.folder-chooser.no-folder"));
            ASSERT_NE(alert, nullptr) << "the dialog did not say why it stays";
            EXPECT_EQ(alert->text().toStdString(), "There is no folder ~/pa.txt.");
            continue;
        }
        EXPECT_FALSE(dialog.isVisible()) << "the dialog did not take " << edit->text().toStdString();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.chosenFolder().toStdString(), c.chosen);
    }
}

// The name field lacks the keyboard for a moment whenever the window is deactivated while the
// completion list hands it the keys, as a busy machine hands the activation back late. What is
// typed meanwhile stays as typed and is the folder chosen: Qt's dialog had selected in its list
// the folder each typed prefix named, kept the earlier one while the field lacked the keyboard,
// and written the selected names over the path ("/home/p/share/half/" became `"share" "half"/`),
// which chose no folder, and the choice ended as if cancelled.
TEST_F(OwnFolderDialogTest, aPathTypedWhileTheFieldLacksTheKeyboardStaysAndIsChosen) {
    struct Case {
        const char* label;
        std::string withKeyboard;
        std::string without;
        std::string chosen;
    };
    const std::string home = home_.path();
    const std::vector<Case> cases{
        {"an absolute path", home + "/start/", "sub/", home + "/start/sub"},
        {"a path in the home", "~/start/", "sub", home + "/start/sub"},
        {"a name in the shown folder", "sub", "way", home + "/start/subway"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OwnFolderDialog dialog(QStringLiteral("Choose"), QStringLiteral("Choose"), start());
        QLineEdit* edit = typedInto(dialog);
        ASSERT_NE(edit, nullptr);
        QTest::keyClicks(edit, QString::fromStdString(c.withKeyboard));
        edit->clearFocus();
        ASSERT_FALSE(edit->hasFocus());
        QTest::keyClicks(edit, QString::fromStdString(c.without));
        EXPECT_EQ(edit->text().toStdString(), c.withKeyboard + c.without) << "the dialog wrote over what was typed";
        QTest::keyClick(edit, Qt::Key_Return);
        EXPECT_FALSE(dialog.isVisible()) << "the dialog did not take " << edit->text().toStdString();
        EXPECT_EQ(dialog.chosenFolder().toStdString(), c.chosen);
    }
}

// A choice of more than one folder (a quoted list of names, as Qt's dialog writes for several
// selected) is no choice: the dialog stays and says so, rather than ending as if cancelled.
TEST_F(OwnFolderDialogTest, severalFoldersAreNoChoice) {
    OwnFolderDialog dialog(QStringLiteral("Choose"), QStringLiteral("Choose"), start());
    QLineEdit* edit = typedInto(dialog);
    ASSERT_NE(edit, nullptr);
    QTest::keyClicks(edit, QStringLiteral("\"sub\" \"other\""));
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_TRUE(dialog.isVisible()) << "several folders ended the dialog";
    EXPECT_EQ(dialog.chosenFolder(), QString());
    const auto* alert = dialog.findChild<QMessageBox*>(QStringLiteral("hushwarden.folder-chooser.not-one"));
    ASSERT_NE(alert, nullptr) << "the dialog did not say why it stays";
    EXPECT_EQ(alert->text().toStdString(), "Choose one folder.");
}

// A folder picked in the list and then typed over: what is typed is the choice, also where Qt's
// dialog reads it (a quoted name), as it was while its list followed the typing.
TEST_F(OwnFolderDialogTest, aFolderPickedInTheListThenTypedOverIsNotChosen) {
    OwnFolderDialog dialog(QStringLiteral("Choose"), QStringLiteral("Choose"), start());
    QLineEdit* edit = typedInto(dialog);
    ASSERT_NE(edit, nullptr);
    auto* list = dialog.findChild<QAbstractItemView*>(QStringLiteral("listView"));
    ASSERT_NE(list, nullptr);
    QModelIndex sub;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (int row = 0; row < list->model()->rowCount(list->rootIndex()); ++row) {
                const QModelIndex at = list->model()->index(row, 0, list->rootIndex());
                if (at.data().toString() == QLatin1String("sub")) sub = at;
            }
            return sub.isValid();
        },
        kWaitMilliseconds))
        << "the shown folder was never listed";
    list->selectionModel()->select(sub, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("\"other\""));
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_FALSE(dialog.isVisible()) << "the dialog did not take " << edit->text().toStdString();
    EXPECT_EQ(dialog.chosenFolder().toStdString(), home_ / "start/other");
}

// Qt's dialog selects in its list what a typed path names through a private slot, which the
// dialog stops by name as it is built: said in the log where it finds nothing to stop (a Qt
// that names the slot otherwise), never passed over. Here it is stopped without a word, and
// stopping it again, with nothing left to stop, is said.
TEST_F(OwnFolderDialogTest, QtsSelectionByTypedPathIsStoppedOrSaidNotToBe) {
    static std::vector<std::string> warnings;
    warnings.clear();
    const QtMessageHandler before = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtWarningMsg) warnings.push_back(text.toStdString());
    });
    const auto restore = qScopeGuard([before] { qInstallMessageHandler(before); });
    OwnFolderDialog dialog(QStringLiteral("Choose"), QStringLiteral("Choose"), start());
    auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(warnings, std::vector<std::string>{}) << "this Qt's selection by a typed path was not stopped";
    EXPECT_FALSE(OwnFolderDialog::stopQtsSelectionByTypedPath(dialog, *edit));
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_TRUE(warnings.front().starts_with("Hushwarden's folder dialog could not stop Qt's dialog selecting"))
        << warnings.front();
}

// The folders are listed off the window's thread, by their entries alone: a path typed into a
// share that stopped answering holds neither the window nor a later completion, and one beside
// it is completed, although a look into each entry would wait in it.
TEST_F(OwnFolderDialogTest, aSilentShareHoldsNeitherTheWindowNorTheCompletionBesideIt) {
    testing::makeDirectory(home_ / "dead");
    std::string whyNot;
    std::unique_ptr<testing::SilentFuseMount> share = testing::SilentFuseMount::mount(home_ / "dead", whyNot);
    if (!share) GTEST_SKIP() << whyNot;
    testing::MountWatchdog watchdog(share, std::chrono::seconds(120));
    // A field of its own with the dialog's completion and the home as the folder shown: Qt's
    // dialog itself looks at a typed path on the window's thread, and would wait in the share.
    QWidget window;
    auto* edit = new QLineEdit(&window);
    OwnFolderDialog::completeTypedFolders(*edit, [this] { return QString::fromStdString(home_.path()); });
    ASSERT_TRUE(withKeyboard(window, *edit));

    QTest::keyClicks(edit, QStringLiteral("dead/"));
    ASSERT_NE(share, nullptr) << "typing into the share held the window until the share was let go";
    ASSERT_TRUE(share->waitForRequests(1)) << "the completion never looked into the share";
    const struct {
        const char* typed;
        Names offered;
    } beside[] = {{"~/we", {"~/web"}}, {"w", {"web", "work"}}};
    for (const auto& b : beside) {
        SCOPED_TRACE(b.typed);
        edit->clear();
        QTest::keyClicks(edit, QString::fromLatin1(b.typed));
        ASSERT_TRUE(QTest::qWaitFor([&] { return edit->completer()->popup()->isVisible(); }, kWaitMilliseconds))
            << "no completion came up beside the share";
        EXPECT_EQ(offered(*edit->completer()), b.offered);
        edit->completer()->popup()->hide();
    }
    EXPECT_FALSE(watchdog.stop()) << "this thread waited in the share";
}

}  // namespace
}  // namespace hushwarden
