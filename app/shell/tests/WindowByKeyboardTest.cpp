// The whole window as the application puts it together (every real page, the variables
// section, the onboarding) over the real model in a temporary home, at its default size of
// 900 x 520, used by keyboard: Return presses the focused button on every page, focus goes back
// to the control that opened a sheet or alert, Tab reads each page top to bottom, and nothing a
// person must read is cut at that size. Pictures of it in both schemes are saved for a person to
// look at.
#include <cstdlib>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPainter>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "app/components/KitFocus.h"
#include "app/components/KitMotion.h"
#include "app/components/KitTransitions.h"
#include "app/components/NavigationTabs.h"
#include "app/components/WholePaths.h"
#include "app/components/WindowSheet.h"
#include "app/editor/AddSecretPresenter.h"
#include "app/folders/DotEnvImporter.h"
#include "app/model/AppModel.h"
#include "app/model/testing/AppModelWorld.h"
#include "app/model/testing/ModelClients.h"
#include "app/pages/AppModelPages.h"
#include "app/pages/FirstLaunchOnboardingView.h"
#include "app/pages/testing/MapPreferences.h"
#include "app/services/AppAppearance.h"
#include "app/shell/AppModelShell.h"
#include "app/shell/ApplicationPages.h"
#include "app/shell/ManagementWindow.h"
#include "app/variables/VariableListModel.h"
#include "app/variables/VariableTable.h"
#include "app/variables/VariablesKit.h"
#include "app/variables/VariablesSection.h"
#include "app/variables/VariablesSheets.h"
#include "core/model/DataFolderText.h"
#include "platform/base/UniqueFd.h"

namespace hushwarden {
namespace {

using namespace hushwarden::testing;

void settle() {
    for (int i = 0; i < 3; ++i) {
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The window at its default size with the real pages, as the application opens it.
struct FullWindow {
    explicit FullWindow(bool onboardingDone = true) {
        if (onboardingDone) world.preferences.setInteger("firstLaunchOnboarding.completedVersion", 1);
        model = listeningModel(world);
        addVariable(world, *model, "OPENAI_API_KEY", "sk-not-shown");
        applyStoredApplicationAppearance(appearance);
        pages = std::make_unique<AppModelPages>(*model, appearance);
        shell = std::make_unique<AppModelShell>(*model);
        openWindow();
    }
    // Quits and starts again over the same home, as a person does after changing a folder:
    // `whileQuit` runs with no model, page or window left.
    void restart(const std::function<void()>& whileQuit) {
        window.reset();
        shell.reset();
        pages.reset();
        model.reset();
        settle();
        whileQuit();
        model = world.startedModel();
        model->startLocalAgent();
        pages = std::make_unique<AppModelPages>(*model, appearance);
        shell = std::make_unique<AppModelShell>(*model);
        openWindow();
    }
    // Opens the window anew, as the application does when it was closed.
    void openWindow() {
        window = std::make_unique<ManagementWindow>(
            *shell, applicationPageFactory(*pages, [this](SectionContext& context) -> std::unique_ptr<QWidget> {
                auto built = std::make_unique<VariablesSection>(*model, &world.preferences, context.requestsAddVariable,
                                                                [](VariablesNavigation) {});
                section = built.get();
                return built;
            }));
        window->setOnboardingFactory(applicationOnboardingFactory(*pages));
        window->show();
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        settle();
    }
    ~FullWindow() {
        window.reset();
        settle();
    }

    [[nodiscard]] QWidget* focused() const { return window->focusWidget(); }
    template <class T = QWidget>
    [[nodiscard]] T* named(const char* name) const {
        return window->findChild<T*>(QString::fromUtf8(name));
    }
    // A key as a person presses it: to whatever has the keyboard.
    void press(Qt::Key key) {
        QTest::keyClick(focused() != nullptr ? focused() : window.get(), key);
        settle();
    }
    // Puts the keyboard on a control as Tab would, which shows its focus ring.
    void focus(QWidget* control) {
        ASSERT_NE(control, nullptr);
        control->setFocus(Qt::TabFocusReason);
        settle();
    }
    // The page's one alert that is on screen, if any.
    [[nodiscard]] QMessageBox* alert() const {
        for (QMessageBox* box : window->findChildren<QMessageBox*>()) {
            if (box->isVisible()) return box;
        }
        return nullptr;
    }
    WardenTabPresenter& variables() const { return section->page().presenter(); }
    void selectVariable() {
        const SecretMetadata secret = model->secrets().front();
        if (variables().selectedSecretID() != secret.id) variables().toggleSelection(secret);
        settle();
    }

    AppModelWorld world;
    MapPreferences appearance;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<AppModelPages> pages;
    std::unique_ptr<AppModelShell> shell;
    std::unique_ptr<ManagementWindow> window;
    VariablesSection* section = nullptr;
};

// Every transition has come to rest (panels, focus rings, the tab pill), so a picture shows
// what a person sees once the window stands still.
void waitForRest(QWidget& root) {
    EXPECT_TRUE(QTest::qWaitFor([&] {
        QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        if (kit::transitionRunning(&root)) return false;
        for (const kit::Fade* fade : root.findChildren<kit::Fade*>()) {
            if (fade->value() != fade->target()) return false;
        }
        for (const kit::Glide* glide : root.findChildren<kit::Glide*>()) {
            if (glide->running()) return false;
        }
        return true;
    }));
}

// Where a control of the editor stands in the form that scrolls it: its rectangle in the
// form's viewport, and the viewport's own; nothing outside a scrolling form.
struct PlaceInForm {
    QRect place;
    QRect viewport;
};
std::optional<PlaceInForm> placeInForm(QWidget& control) {
    for (QWidget* up = control.parentWidget(); up != nullptr; up = up->parentWidget()) {
        if (auto* form = qobject_cast<QScrollArea*>(up)) {
            return PlaceInForm{QRect(control.mapTo(form->viewport(), QPoint()), control.size()),
                               form->viewport()->rect()};
        }
    }
    return std::nullopt;
}

// The window, and an alert over it drawn where the desktop centres it, in both schemes.
// The window drawn again in one colour scheme, at rest.
void showInScheme(FullWindow& setup, AppAppearance scheme) {
    setup.appearance.setString(AppearancePreferenceKeys::appearance, rawValue(scheme));
    applyApplicationAppearance(scheme, setup.appearance);
    settle();
    waitForRest(*setup.window);
}

// Nothing of a row shows below the pinned section header unless the whole row does: the row
// that has begun to pass beneath it leaves only the list's own colour, each line of pixels
// between the header and the next row one colour from side to side (no foot of a name, no
// sliver of a badge).
void expectNoRowCutBelowThePinnedHeader(VariableTable& table) {
    const QRect pinned = table.pinnedHeaderRect();
    if (pinned.isEmpty()) return;
    const QModelIndex cut = table.QTreeView::indexAt(QPoint(pinned.center().x(), pinned.bottom() + 1));
    if (!cut.isValid()) return;
    const QRect place = table.visualRect(cut);
    if (place.top() > pinned.bottom()) return;
    const QImage picture = table.viewport()->grab().toImage();
    const qreal scale = picture.devicePixelRatio();
    int marked = 0;
    for (int y = pinned.bottom() + 1; y <= place.bottom() && y < table.viewport()->height(); ++y) {
        const int py = static_cast<int>(y * scale);
        const QColor ground = picture.pixelColor(static_cast<int>((variabletable::kListInset + 2) * scale), py);
        for (int x = variabletable::kListInset + 2; x < table.viewport()->width() - variabletable::kListInset - 2; ++x) {
            const QColor here = picture.pixelColor(static_cast<int>(x * scale), py);
            if (std::abs(here.red() - ground.red()) + std::abs(here.green() - ground.green()) +
                    std::abs(here.blue() - ground.blue()) > 24) {
                ++marked;
            }
        }
    }
    EXPECT_EQ(marked, 0) << "a row cut by the pinned header shows below it, " << place.bottom() - pinned.bottom()
                         << " pixels of it";
}

void saveScreenshots(FullWindow& setup, const QString& name) {
    const QString folder = qEnvironmentVariable("HUSHWARDEN_SCREENSHOT_DIR");
    if (folder.isEmpty()) return;
    QDir().mkpath(folder);
    for (AppAppearance appearance : {AppAppearance::dark, AppAppearance::light}) {
        showInScheme(setup, appearance);
        QImage picture = setup.window->grab().toImage();
        if (QMessageBox* box = setup.alert()) {
            QPainter p(&picture);
            p.fillRect(picture.rect(), QColor(0, 0, 0, 60));
            const QPixmap alert = box->grab();
            p.drawPixmap((picture.width() - alert.width()) / 2, 40, alert);
        }
        EXPECT_TRUE(picture.save(folder + QStringLiteral("/%1-%2.png").arg(name, QString::fromUtf8(rawValue(appearance).data()))));
    }
    setup.appearance.setString(AppearancePreferenceKeys::appearance, "dark");
    applyApplicationAppearance(AppAppearance::dark, setup.appearance);
    settle();
}

// ---------------------------------------------------------------------------------
// Return and focus

// Return presses the button that has the keyboard on a page, as Space does and as Return does in
// a sheet: a person who tabbed to "Delete" need not reach for the mouse.
TEST(WindowByKeyboardTest, ReturnPressesTheFocusedButtonOnEveryPage) {
    FullWindow setup;
    struct Case {
        const char* button;
        AppSection section;
        std::function<void()> prepare;
        std::function<bool()> pressed;
        std::function<void()> undo;
    };
    const std::vector<Case> cases{
        {"hushwarden.toolbar.import-dotenv", AppSection::warden, [] {},
         [&] { return setup.section->page().folderPicker().isPresenting(); },
         [&] { setup.section->page().folderPicker().dialog()->reject(); }},
        {"hushwarden.toolbar.add-variable", AppSection::warden, [] {},
         [&] { return setup.section->editor() != nullptr; },
         [&] { setup.press(Qt::Key_Escape); }},
        {"hushwarden.variable-detail.reveal", AppSection::warden,
         [&] {
             setup.selectVariable();
             setup.world.authenticator().willSucceed();
         },
         [&] { return setup.variables().revealedSecretValue().has_value(); },
         [&] { setup.variables().dropRevealedValue(); }},
        {"hushwarden.variable-detail.delete", AppSection::warden, [&] { setup.selectVariable(); },
         [&] { return setup.variables().pendingDeletion().has_value(); },
         [&] { setup.variables().setPendingDeletion(std::nullopt); }},
        {"hushwarden.settings.appearance.light", AppSection::settings, [] {},
         [&] { return storedAppAppearance(setup.appearance) == AppAppearance::light; },
         [&] {
             setup.appearance.setString(AppearancePreferenceKeys::appearance, "dark");
             applyApplicationAppearance(AppAppearance::dark, setup.appearance);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        setup.window->selectSection(c.section);
        settle();
        c.prepare();
        settle();
        auto* button = setup.named<QAbstractButton>(c.button);
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isEnabled());
        setup.focus(button);
        ASSERT_EQ(setup.focused(), button);
        ASSERT_FALSE(c.pressed());
        setup.press(Qt::Key_Return);
        EXPECT_TRUE(QTest::qWaitFor(c.pressed));
        c.undo();
        settle();
        EXPECT_TRUE(QTest::qWaitFor([&] { return kit::WindowSheet::topSheet(*setup.window) == nullptr; }));
    }
}

// A sheet or alert that closes hands the keyboard back to the control that opened it, so the
// person goes on from where they were.
TEST(WindowByKeyboardTest, FocusReturnsToTheControlThatOpenedASheetOrAlert) {
    FullWindow setup;
    struct Case {
        const char* opener;
        AppSection section;
        std::function<void()> prepare;
        std::function<bool()> open;
        Qt::Key closeKey;  // pressed on whatever the sheet or alert put the keyboard on
    };
    const auto sheetUp = [&] { return kit::WindowSheet::topSheet(*setup.window) != nullptr; };
    const auto alertUp = [&] { return setup.alert() != nullptr; };
    const std::vector<Case> cases{
        {"hushwarden.toolbar.add-variable", AppSection::warden, [] {}, sheetUp, Qt::Key_Escape},
        {"hushwarden.variable-detail.reveal", AppSection::warden,
         [&] {
             setup.selectVariable();
             setup.world.authenticator().willSucceed();
         },
         sheetUp, Qt::Key_Return},
        {"hushwarden.variable-detail.delete", AppSection::warden, [&] { setup.selectVariable(); }, alertUp, Qt::Key_Escape},
        {"hushwarden.settings.release-protection.whileUnlocked", AppSection::settings, [] {}, alertUp, Qt::Key_Escape},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opener);
        setup.window->selectSection(c.section);
        settle();
        c.prepare();
        settle();
        auto* opener = setup.named<QAbstractButton>(c.opener);
        ASSERT_NE(opener, nullptr);
        setup.focus(opener);
        setup.press(Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor(c.open));
        QWidget* inside = QApplication::focusWidget();
        ASSERT_NE(inside, nullptr);
        QTest::keyClick(inside, c.closeKey);
        settle();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !c.open(); }));
        settle();
        ASSERT_EQ(setup.alert(), nullptr);
        // The opener may have been drawn again meanwhile (the detail panel follows the model):
        // the control of the same name has the keyboard.
        EXPECT_TRUE(QTest::qWaitFor([&] {
            QWidget* now = setup.focused();
            return now != nullptr && now->objectName() == QString::fromUtf8(c.opener);
        })) << (setup.focused() ? setup.focused()->objectName().toStdString() : std::string("nothing"));
    }
}

// The first Tab into Settings from the section bar lands on the page's first control, with its
// ring, not on the whole page; the page's startup file is written from "~", as every other path.
TEST(WindowByKeyboardTest, TheFirstTabIntoSettingsLandsOnItsFirstControl) {
    FullWindow setup;
    setup.window->selectSection(AppSection::settings);
    settle();
    setup.focus(setup.window->navigation().tab(AppSection::settings));
    setup.press(Qt::Key_Tab);
    settle();
    QWidget* first = setup.focused();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(qobject_cast<QAbstractScrollArea*>(first), nullptr) << "the whole page has the ring";
    EXPECT_TRUE(first->objectName().startsWith(QStringLiteral("hushwarden.settings.appearance")))
        << first->objectName().toStdString();
    EXPECT_TRUE(kit::showsKeyboardFocus(first));
    QWidget* startupRow = setup.named("hushwarden.settings.zsh-startup-file");
    ASSERT_NE(startupRow, nullptr);
    auto* startupFile = startupRow->findChild<QLabel*>(QStringLiteral("value"));
    ASSERT_NE(startupFile, nullptr);
    if (qEnvironmentVariableIsEmpty("ZDOTDIR")) {
        EXPECT_EQ(startupFile->text(), QStringLiteral("~/.zshrc"));
    }
    saveScreenshots(setup, QStringLiteral("settings-first-tab"));
}

// A change asked from the command line opens its sheet over whatever had the keyboard (here the
// Settings tab) and then shows the variables page: once it is done, the section bar's keyboard
// is on the page shown, with its ring, and the arrows go on from there.
TEST(WindowByKeyboardTest, AfterACommandLineAddTheBarsKeyboardIsOnThePageShown) {
    FullWindow setup;
    setup.window->selectSection(AppSection::settings);
    settle();
    setup.focus(setup.window->navigation().tab(AppSection::settings));
    setup.world.authenticator().willSucceed();
    bool typed = false;
    const auto response =
        askManagement(setup.world, ManagementOperation::add("FROM_THE_TERMINAL", ManagementRequestedScope::global()), [&] {
            ManagementMutationView* sheet = setup.section->page().managementMutationView();
            if (typed || sheet == nullptr || QApplication::focusWidget() != sheet->valueField()) return;
            typed = true;
            QTest::keyClicks(sheet->valueField(), QStringLiteral("typed-in-the-sheet"));
            QTest::keyClick(sheet->valueField(), Qt::Key_Return);
        });
    ASSERT_TRUE(typed) << "the sheet never had the keyboard on its value field";
    ASSERT_EQ(response.code, ManagementResponseCode::ok);
    settle();
    ASSERT_EQ(setup.window->selectedSection(), AppSection::warden);
    TopNavigation& strip = setup.window->navigation();
    EXPECT_EQ(setup.focused(), strip.tab(AppSection::warden));
    EXPECT_TRUE(kit::showsKeyboardFocus(strip.tab(AppSection::warden)));
    saveScreenshots(setup, QStringLiteral("command-line-add-done"));
    setup.press(Qt::Key_Right);
    EXPECT_EQ(setup.window->selectedSection(), AppSection::activity);
    EXPECT_EQ(setup.focused(), strip.tab(AppSection::activity));
}

// A change asked from the command line with the window closed opens the window with its sheet
// over the whole of it, the section bar included, and the value field holding the keyboard.
TEST(WindowByKeyboardTest, ACommandLineAddOpensTheWindowWithItsSheetOverTheWhole) {
    FullWindow setup;
    setup.window.reset();
    setup.section = nullptr;
    settle();
    setup.world.authenticator().willSucceed();
    bool answered = false;
    const auto response =
        askManagement(setup.world, ManagementOperation::add("WINDOW_CLOSED", ManagementRequestedScope::global()), [&] {
            if (!setup.window && setup.model->managementMutationPrompt()) setup.openWindow();
            ManagementMutationView* sheet = setup.section != nullptr ? setup.section->page().managementMutationView() : nullptr;
            if (answered || sheet == nullptr) return;
            answered = true;
            const auto* over = kit::WindowSheet::topSheet(*setup.window);
            EXPECT_NE(over, nullptr) << "the sheet is not over the window";
            EXPECT_TRUE(over != nullptr && over->isAncestorOf(sheet));
            EXPECT_FALSE(setup.window->navigation().isEnabled()) << "the section bar is not under the sheet";
            EXPECT_EQ(QApplication::focusWidget(), static_cast<QWidget*>(sheet->valueField()));
            saveScreenshots(setup, QStringLiteral("command-line-add-window-closed"));
            sheet->valueField()->setText(QStringLiteral("typed-in-the-sheet"));
            sheet->confirm();
        });
    ASSERT_TRUE(answered);
    EXPECT_EQ(response.code, ManagementResponseCode::ok);
}

// Every page shown with nothing focused (after "Set Up Later", a control gone) has the keyboard
// start on its tab in the section bar, from which the arrows change the page and Tab goes in.
TEST(WindowByKeyboardTest, EveryPageShownWithNothingFocusedStartsTheKeyboardOnItsTab) {
    {
        FullWindow setup(/*onboardingDone=*/false);
        ASSERT_NE(setup.window->onboarding(), nullptr);
        auto* later = setup.named<QAbstractButton>("hushwarden.onboarding.later");
        ASSERT_NE(later, nullptr);
        setup.focus(later);
        setup.press(Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return setup.window->onboarding() == nullptr; }));
        settle();
        EXPECT_EQ(setup.focused(), setup.window->navigation().tab(AppSection::warden));
        saveScreenshots(setup, QStringLiteral("set-up-later"));
        setup.press(Qt::Key_Right);
        EXPECT_EQ(setup.window->selectedSection(), AppSection::activity);
    }
    FullWindow setup;
    for (const AppSection section : allAppSections) {
        SCOPED_TRACE(std::string(caseName(section)));
        setup.window->selectSection(section);
        settle();
        QWidget* page = setup.window->page();
        QWidget* first = nullptr;
        for (QWidget* w = page->nextInFocusChain(); w != page && first == nullptr; w = w->nextInFocusChain()) {
            if (page->isAncestorOf(w) && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) first = w;
        }
        ASSERT_NE(first, nullptr);
        setup.focus(first);
        first->clearFocus();
        settle();
        EXPECT_EQ(setup.focused(), setup.window->navigation().tab(section));
    }
}

// Ctrl+F finds a variable from every page: from a page without a search of its own the window
// goes to the Variables page, and its search takes the keyboard with the text there selected to
// be typed over, as it does on the Variables page itself.
TEST(WindowByKeyboardTest, CtrlFReachesTheSearchFromEveryPage) {
    FullWindow setup;
    auto* search = setup.named<QLineEdit>("hushwarden.warden.search");
    ASSERT_NE(search, nullptr);
    search->setText(QStringLiteral("OPENAI"));
    for (const AppSection from : {AppSection::activity, AppSection::terminals, AppSection::settings, AppSection::warden}) {
        SCOPED_TRACE(std::string(caseName(from)));
        setup.window->selectSection(from);
        settle();
        setup.focus(setup.window->keyboardStart());
        search->deselect();
        QTest::keyClick(setup.focused(), Qt::Key_F, Qt::ControlModifier);
        settle();
        EXPECT_EQ(setup.window->selectedSection(), AppSection::warden);
        EXPECT_EQ(setup.focused(), search);
        EXPECT_EQ(search->selectedText(), QStringLiteral("OPENAI"));
    }
}

// Tab goes through each page as a person reads it: from the top down, each row from the left,
// and the settings page section by section with the accent swatch showing its ring.
TEST(WindowByKeyboardTest, TabReadsEachPageTopToBottom) {
    FullWindow setup;
    struct Case {
        AppSection section;
        const char* first;
        std::vector<std::string> start;  // the first controls reached, in order
        std::size_t least;               // how many controls Tab reaches at the least
    };
    const std::vector<Case> cases{
        // Each segmented control is one stop, on its choice.
        {AppSection::settings, "hushwarden.settings.appearance.dark",
         {"hushwarden.settings.appearance.dark", "hushwarden.settings.accent-tint",
          "hushwarden.settings.release-protection.requireConfirmation"},
         4},
        {AppSection::warden, "hushwarden.warden.search", {"hushwarden.warden.search"}, 4},
        {AppSection::terminals, nullptr, {}, 2},
        // Locked, the history offers only its unlock button.
        {AppSection::activity, nullptr, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(caseName(c.section)));
        setup.window->selectSection(c.section);
        settle();
        QWidget* page = setup.window->page();
        QWidget* first = c.first != nullptr ? setup.named(c.first) : nullptr;
        if (first == nullptr) {
            // The page's first control in the window's order.
            for (QWidget* w = page->nextInFocusChain(); w != page; w = w->nextInFocusChain()) {
                if (page->isAncestorOf(w) && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
                    first = w;
                    break;
                }
            }
        }
        ASSERT_NE(first, nullptr);
        setup.focus(first);
        std::vector<std::string> reached;
        std::vector<QPoint> places;
        for (int i = 0; i < 24; ++i) {
            QWidget* now = setup.focused();
            if (now == nullptr || !page->isAncestorOf(now)) break;
            if (!reached.empty() && now == first) break;
            reached.push_back(now->objectName().toStdString());
            // Where it stands on the whole page, scrolled or not.
            QPoint place = now->mapTo(page, QPoint(0, 0));
            for (QWidget* up = now->parentWidget(); up != nullptr && up != page; up = up->parentWidget()) {
                if (auto* area = qobject_cast<QScrollArea*>(up)) place.ry() += area->verticalScrollBar()->value();
            }
            places.push_back(place);
            setup.press(Qt::Key_Tab);
        }
        EXPECT_GE(reached.size(), c.least);
        ASSERT_GE(reached.size(), c.start.size());
        EXPECT_EQ(std::vector<std::string>(reached.begin(), reached.begin() + static_cast<long>(c.start.size())), c.start);
        for (std::size_t i = 1; i < places.size(); ++i) {
            const bool below = places[i].y() > places[i - 1].y() + 4;
            const bool sameRowRight = std::abs(places[i].y() - places[i - 1].y()) <= 4 && places[i].x() > places[i - 1].x();
            EXPECT_TRUE(below || sameRowRight) << reached[i - 1] << " then " << reached[i];
        }
    }
    // The accent swatch shows where the keyboard is.
    setup.window->selectSection(AppSection::settings);
    settle();
    setup.focus(setup.named("hushwarden.settings.accent-tint"));
    EXPECT_TRUE(kit::showsKeyboardFocus(setup.named("hushwarden.settings.accent-tint")));
}

// A project folder holding one owner-only .env with `text`, as an import finds it.
std::string projectWithEnv(const std::string& folder, const char* text) {
    std::filesystem::create_directory(folder);
    std::FILE* file = std::fopen((folder + "/.env").c_str(), "w");
    std::fputs(text, file);
    std::fclose(file);
    std::filesystem::permissions(folder + "/.env",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return folder;
}

// After an import its alert hands the keyboard back to Import .env, where the import began,
// whether it stopped on an error or completed through its review; not to Add Variable, which
// took the keyboard while Import .env waited, nor to a row of the list.
TEST(WindowByKeyboardTest, AfterAnImportTheKeyboardIsBackOnImportEnv) {
    FullWindow setup;
    const std::string home = setup.world.home().path();
    const auto folderWithEnv = [&](const char* name, const char* text) {
        return projectWithEnv(setup.world.home() / name, text);
    };
    struct Case {
        const char* name;
        std::string folder;
        std::function<void()> answerReview;  // none when no review comes
        const char* alert;  // the alert that ends it
    };
    const std::vector<Case> cases{
        // A file to import that names no variable: the import stops after the folder is chosen.
        {"stopped on an error", folderWithEnv("refused", "# nothing here yet\n"), nullptr,
         "importError"},
        {"completed", folderWithEnv("project", "IMPORTED_TOKEN=never-shown\n"),
         [&] {
             setup.world.authenticator().willSucceed();
             // Return in the review presses its default button, which asks once more.
             setup.press(Qt::Key_Return);
             QAbstractButton* destroy = nullptr;
             ASSERT_TRUE(QTest::qWaitFor([&] {
                 destroy = setup.named<QAbstractButton>("hushwarden.dotenv-import.destructive-confirm");
                 return destroy != nullptr && destroy->isVisible();
             }));
             destroy->click();
         },
         "importResult"},
    };
    const char* import = "hushwarden.toolbar.import-dotenv";
    // The folders lie in the temporary home, which the picker judges as the importer does.
    setup.section->page().folderPicker().setValidator(
        [home](const std::string& folder) { DotEnvImporter::validateFolder(folder, home); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setup.focus(setup.named(import));
        setup.press(Qt::Key_Return);
        DotEnvFolderPicker& picker = setup.section->page().folderPicker();
        ASSERT_TRUE(QTest::qWaitFor([&] { return picker.dialog() != nullptr && picker.dialog()->isVisible(); }));
        // Inside the folder: Choose takes the folder shown.
        picker.dialog()->setDirectory(QString::fromStdString(c.folder));
        QMetaObject::invokeMethod(picker.dialog(), "accept");
        if (c.answerReview) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return setup.window->findChild<DotEnvImportReviewView*>() != nullptr; }));
            settle();
            c.answerReview();
        }
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                auto* box = setup.named(c.alert);
                return box != nullptr && box->isVisible();
            },
            10000));
        QWidget* inside = QApplication::focusWidget();
        ASSERT_NE(inside, nullptr);
        QTest::keyClick(inside, Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return setup.alert() == nullptr; }));
        settle();
        EXPECT_TRUE(QTest::qWaitFor([&] {
            QWidget* now = setup.focused();
            return now != nullptr && now->objectName() == QString::fromUtf8(import);
        })) << (setup.focused() ? setup.focused()->objectName().toStdString() : std::string("nothing"));
    }
}

// Two projects in one home that both keep DEBUG, imported through the window as a person does:
// the first imports, and its rows say the folder's .env.warden lists them once it does. The
// second's review names DEBUG as active for the first folder and what deactivating it there
// does, says why it cannot import, and Return there starts nothing: no question, no password.
// Following the advice (deactivate the first DEBUG from its row, import again) imports. A name
// that becomes active elsewhere while a review is open stops the import before any password,
// with an alert that names it and where, and nothing deleted or recorded. A variable that no
// folder of its own lists reads so in Status at this size.
TEST(WindowByKeyboardTest, ASecondProjectSharingAnActiveNameSaysWhyAndImportsOnceItIsDeactivated) {
    FullWindow setup;
    const std::string home = setup.world.home().path();
    // Paths as a person sees them under the home: "~/shop".
    setup.variables().setHomeDirectory(home);
    const auto project = [&](const char* name, const char* text) {
        return projectWithEnv(setup.world.home() / name, text);
    };
    const std::string shop = project("shop", "DEBUG=True\nSECRET_KEY=django-insecure\nALLOWED_HOSTS=localhost\n");
    const std::string nodeapp = project("nodeapp", "DEBUG=app:*\nNODE_ENV=development\nPORT=3000\n");
    setup.variables().setPlanBuilder([home](const std::string& path) { return DotEnvImporter::plan(path, home); });
    int recorded = 0;
    setup.world.auditGate->onChange = [&](AuditFileChange) { ++recorded; };
    const auto review = [&] { return setup.window->findChild<DotEnvImportReviewView*>(); };
    const auto openReview = [&](const std::string& folder) {
        setup.variables().importFolder(folder);
        ASSERT_TRUE(QTest::qWaitFor([&] { return review() != nullptr; }));
        settle();
    };
    const auto question = [&] {
        auto* destroy = setup.named<QAbstractButton>("hushwarden.dotenv-import.destructive-confirm");
        return destroy != nullptr && destroy->isVisible() ? destroy : nullptr;
    };
    // Return on the review, then "Import and Delete Files" in its question, as a person answers.
    const auto confirmImport = [&] {
        setup.press(Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return question() != nullptr; }));
        question()->click();
    };
    const auto resultAlert = [&] {
        auto* box = setup.named<QMessageBox>("importResult");
        return box != nullptr && box->isVisible() ? box : nullptr;
    };
    const auto rowsOf = [&](const std::string& folder) {
        std::vector<SecretMetadata> rows;
        for (const SecretMetadata& secret : setup.model->secrets()) {
            if (!secret.accessPolicy.isGlobal() && secret.accessPolicy.directories().front().canonicalPath == folder) {
                rows.push_back(secret);
            }
        }
        return rows;
    };
    const auto debugOf = [&](const std::string& folder) {
        for (const SecretMetadata& secret : rowsOf(folder)) {
            if (secret.name == "DEBUG") return std::optional<SecretMetadata>(secret);
        }
        return std::optional<SecretMetadata>();
    };
    // The words of the review's labels of that name, as a failure prints them readably.
    using Words = std::vector<std::string>;
    const auto texts = [&](const char* name) {
        Words all;
        for (const QLabel* label : review()->findChildren<QLabel*>(QString::fromUtf8(name))) {
            all.push_back(label->text().toStdString());
        }
        return all;
    };

    openReview(shop);
    EXPECT_TRUE(texts("hushwarden.dotenv-import.conflict").empty());
    setup.world.authenticator().willSucceed();
    confirmImport();
    ASSERT_TRUE(QTest::qWaitFor([&] { return resultAlert() != nullptr; }, 10000));
    EXPECT_EQ(resultAlert()->text(), QStringLiteral("Import complete"));
    EXPECT_EQ(resultAlert()->icon(), QMessageBox::Information);
    ASSERT_EQ(rowsOf(shop).size(), 3u);
    // The clean-up wrote .env.warden after the list was read again: the rows follow the file.
    const auto unmarked = [&] {
        for (const SecretMetadata& secret : rowsOf(shop)) {
            if (setup.variables().selectorMark(secret) || setup.variables().releaseState(secret) != ReleaseState::active) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(QTest::qWaitFor(unmarked, 10000)) << "an imported row is marked not listed";
    resultAlert()->done(0);
    settle();

    // Before anything is asked: DEBUG, where it is active, what deactivating it there does, and
    // why the folder cannot be imported now.
    auto prompts = setup.world.authenticator().reasons().size();
    recorded = 0;
    openReview(nodeapp);
    EXPECT_EQ(texts("hushwarden.dotenv-import.active-elsewhere"), Words{"Already active for ~/shop"});
    EXPECT_EQ(texts("hushwarden.dotenv-import.deactivation"),
              Words{"Deactivating it stops shells in ~/shop from receiving DEBUG."});
    const std::string advice =
        "Only one variable of each name can be active: deactivate the active one, then import again.";
    EXPECT_EQ(texts("hushwarden.dotenv-import.conflict"),
              Words{"This folder cannot be imported while a marked name is active elsewhere. " + advice});
    EXPECT_FALSE(review()->confirmButton()->isEnabled());
    // Nothing can be imported, so nothing would be deleted: no warning says so, and every name
    // of the list shows whole at this size, the first without scrolling.
    waitForRest(*setup.window);
    EXPECT_FALSE(review()->findChild<QLabel*>(QStringLiteral("hushwarden.dotenv-import.callout"))->isVisible());
    QWidget* names = review()->findChild<QWidget*>(QStringLiteral("hushwarden.dotenv-import.variables"));
    ASSERT_NE(names, nullptr);
    for (const QLabel* label : names->findChildren<QLabel*>()) {
        EXPECT_EQ(label->visibleRegion().boundingRect(), label->rect()) << label->text().toStdString() << " is cut";
    }
    saveScreenshots(setup, QStringLiteral("import-review-active-elsewhere"));
    // Return leads into nothing that can only stop: the review stays, with no question over it.
    setup.press(Qt::Key_Return);
    EXPECT_EQ(question(), nullptr) << "Return asked to import a folder that cannot be imported";
    EXPECT_EQ(resultAlert(), nullptr);
    ASSERT_NE(review(), nullptr) << "Return closed the review unread";
    EXPECT_EQ(setup.world.authenticator().reasons().size(), prompts) << "a password was asked";
    EXPECT_EQ(recorded, 0) << "something was recorded";
    setup.press(Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return review() == nullptr; }));
    EXPECT_TRUE(std::filesystem::exists(nodeapp + "/.env"));
    EXPECT_TRUE(rowsOf(nodeapp).empty());

    // The advice followed: the first project's DEBUG deactivated from its row, by keyboard.
    ASSERT_TRUE(debugOf(shop));
    setup.variables().toggleSelection(*debugOf(shop));
    settle();
    auto* toggle = setup.named<QAbstractButton>("hushwarden.variable-detail.toggle-active");
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->text(), QStringLiteral("Deactivate"));
    setup.world.authenticator().willSucceed();
    setup.focus(toggle);
    setup.press(Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return debugOf(shop) && !debugOf(shop)->isActive; }, 10000));
    setup.press(Qt::Key_Escape);
    settle();

    // Imported again, nothing is marked and the import goes through.
    openReview(nodeapp);
    EXPECT_TRUE(texts("hushwarden.dotenv-import.active-elsewhere").empty());
    EXPECT_TRUE(texts("hushwarden.dotenv-import.conflict").empty());
    ASSERT_TRUE(review()->confirmButton()->isEnabled());
    setup.world.authenticator().willSucceed();
    confirmImport();
    ASSERT_TRUE(QTest::qWaitFor([&] { return resultAlert() != nullptr; }, 10000));
    EXPECT_EQ(resultAlert()->text(), QStringLiteral("Import complete"));
    EXPECT_EQ(rowsOf(nodeapp).size(), 3u);
    EXPECT_FALSE(std::filesystem::exists(nodeapp + "/.env"));
    ASSERT_TRUE(debugOf(nodeapp));
    EXPECT_TRUE(debugOf(nodeapp)->isActive);
    EXPECT_FALSE(debugOf(shop)->isActive);
    resultAlert()->done(0);
    settle();

    // A name that becomes active elsewhere while the review is open (added from a terminal, say):
    // the import stops before any password, and its alert names the name and where it is active.
    const std::string worker = project("worker", "SENTRY_DSN=https://key@sentry.example/1\n");
    openReview(worker);
    ASSERT_TRUE(review()->confirmButton()->isEnabled());
    addVariable(setup.world, *setup.model, "SENTRY_DSN", "elsewhere",
                SecretAccessPolicy::exactDirectories({ScopedDirectory::resolvingUserPath(shop, home)}));
    settle();
    prompts = setup.world.authenticator().reasons().size();
    recorded = 0;
    confirmImport();
    ASSERT_TRUE(QTest::qWaitFor([&] { return resultAlert() != nullptr; }, 10000)) << "the import stopped without a word";
    EXPECT_EQ(resultAlert()->text(), QStringLiteral("Import stopped"));
    EXPECT_EQ(resultAlert()->icon(), QMessageBox::Warning) << "a stop is told with the information icon";
    EXPECT_EQ(kit::withoutJoiners(resultAlert()->informativeText()).toStdString(),
              "No source files were deleted. SENTRY_DSN is active for ~/shop. Deactivating it stops shells in ~/shop "
              "from receiving SENTRY_DSN. " +
                  advice);
    saveScreenshots(setup, QStringLiteral("import-stopped-active-elsewhere"));
    EXPECT_EQ(setup.world.authenticator().reasons().size(), prompts) << "a password was asked";
    EXPECT_EQ(recorded, 0) << "the stopped import was recorded";
    EXPECT_TRUE(std::filesystem::exists(worker + "/.env"));
    EXPECT_TRUE(rowsOf(worker).empty());
    resultAlert()->done(0);
    settle();

    // A folder variable whose folder has no .env.warden: received by no shell, and Status says so
    // in words that fit the column at this size.
    const std::string bare = setup.world.home() / "bare";
    std::filesystem::create_directory(bare);
    addVariable(setup.world, *setup.model, "UNLISTED_TOKEN", "never-shown",
                SecretAccessPolicy::exactDirectories({ScopedDirectory::resolvingUserPath(bare, home)}));
    auto* table = setup.named<VariableTable>("hushwarden.variables.table");
    ASSERT_NE(table, nullptr);
    VariableListModel* rows = &setup.section->page().listModel();
    const auto status = [&] {
        for (const SecretMetadata& secret : setup.model->secrets()) {
            if (secret.name == "UNLISTED_TOKEN") {
                return rows->indexOf(secret.id).siblingAtColumn(VariableListModel::statusColumn).data().toString();
            }
        }
        return QString();
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return status() == QStringLiteral("Not listed"); })) << status().toStdString();
    EXPECT_LE(variableskit::statusCapsuleSize(variableskit::statusCapsuleText(ReleaseState::notListed)).width(),
              variabletable::kStatusWidth);
    EXPECT_EQ(table->columnWidth(VariableListModel::statusColumn), variabletable::kCellSpacing + variabletable::kStatusWidth);
    saveScreenshots(setup, QStringLiteral("status-not-listed"));
}

// A .env.warden edited by hand in a terminal while the variables page is shown: the row's Status
// follows it, with no other section shown in between.
TEST(WindowByKeyboardTest, TheRowsStatusFollowsEnvWardenEditedWhileThePageIsShown) {
    FullWindow setup;
    const std::string project = setup.world.home() / "project";
    std::filesystem::create_directory(project);
    addVariable(setup.world, *setup.model, "PROJECT_TOKEN", "never-shown",
                SecretAccessPolicy::exactDirectories({ScopedDirectory::resolvingUserPath(project, "/")}));
    VariableListModel* rows = &setup.section->page().listModel();
    const auto status = [&] {
        for (const SecretMetadata& secret : setup.model->secrets()) {
            if (secret.name == "PROJECT_TOKEN") {
                return rows->indexOf(secret.id).siblingAtColumn(VariableListModel::statusColumn).data().toString();
            }
        }
        return QString();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return status() == QStringLiteral("Not listed"); }, 20000))
        << status().toStdString();
    const std::string selector = project + "/.env.warden";
    // `echo PROJECT_TOKEN >> .env.warden`, then `rm .env.warden`.
    {
        const UniqueFd file(::open(selector.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        ASSERT_TRUE(file.valid());
        ASSERT_EQ(::write(file.get(), "PROJECT_TOKEN\n", 14), 14);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return status() == QStringLiteral("Active"); }, 20000)) << status().toStdString();
    saveScreenshots(setup, QStringLiteral("status-listed-by-hand"));
    ASSERT_EQ(std::remove(selector.c_str()), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return status() == QStringLiteral("Not listed"); }, 20000))
        << status().toStdString();
    saveScreenshots(setup, QStringLiteral("status-unlisted-by-hand"));
}

// A folder chosen for a variable and listing it, made again at its path (a repository cloned
// anew) or moved away with its parent while the page is shown: the row's Status and the details
// say which and what puts it right, in words that fit the column at the default size; the parent
// moved back, the row is Active again.
TEST(WindowByKeyboardTest, StatusAndDetailsSayWhenTheFolderAtItsPathIsNotTheOneChosen) {
    FullWindow setup;
    ASSERT_EQ(setup.window->size(), QSize(900, 520));
    const std::string home = setup.world.home().path();
    const auto listing = [](const std::string& folder, const std::string& name) {
        std::filesystem::create_directories(folder);
        const UniqueFd file(::open((folder + "/.env.warden").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(file.valid());
        const std::string line = name + "\n";
        ASSERT_EQ(::write(file.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    };
    listing(home + "/shop", "SHOP_KEY");
    listing(home + "/work/api", "API_KEY");
    addVariable(setup.world, *setup.model, "SHOP_KEY", "never-shown",
                SecretAccessPolicy::exactDirectories({ScopedDirectory::resolvingUserPath(home + "/shop", home)}));
    addVariable(setup.world, *setup.model, "API_KEY", "never-shown",
                SecretAccessPolicy::exactDirectories({ScopedDirectory::resolvingUserPath(home + "/work/api", home)}));
    VariableListModel* rows = &setup.section->page().listModel();
    // A folder of the test's home as the page shows it, against the home it knows.
    const auto shown = [&](const std::string& below) {
        return UserPathPresentation::abbreviatedPath(home + below, setup.variables().homeDirectory());
    };
    const auto secretNamed = [&](const std::string& name) {
        for (const SecretMetadata& secret : setup.model->secrets()) {
            if (secret.name == name) return std::optional<SecretMetadata>(secret);
        }
        return std::optional<SecretMetadata>();
    };
    const auto status = [&](const std::string& name) {
        const auto secret = secretNamed(name);
        return secret ? rows->indexOf(secret->id).siblingAtColumn(VariableListModel::statusColumn).data().toString()
                      : QString();
    };
    const auto statusBecomes = [&](const std::string& name, const QString& wanted) {
        return QTest::qWaitFor([&] { return status(name) == wanted; }, 20000);
    };
    // The words of the details' sentences about the folder, as a failure prints them readably.
    const auto details = [&](const std::string& name) {
        setup.variables().clearSelection();
        setup.variables().toggleSelection(*secretNamed(name));
        settle();
        std::vector<std::string> words;
        for (const QLabel* label :
             setup.window->findChildren<QLabel*>(QStringLiteral("hushwarden.variable-detail.folder-away"))) {
            if (label->isVisible()) words.push_back(label->text().toStdString());
        }
        return words;
    };
    // The details shown, without choosing the row again: the panel's Status and its sentences.
    const auto shownDetails = [&] {
        std::vector<std::string> shownNow;
        for (const QWidget* capsule :
             setup.window->findChildren<QWidget*>(QStringLiteral("hushwarden.variable-detail.status"))) {
            if (capsule->isVisible()) shownNow.push_back(capsule->accessibleName().toStdString());
        }
        for (const QLabel* label :
             setup.window->findChildren<QLabel*>(QStringLiteral("hushwarden.variable-detail.folder-away"))) {
            if (label->isVisible()) shownNow.push_back(label->text().toStdString());
        }
        return shownNow;
    };
    ASSERT_TRUE(statusBecomes("SHOP_KEY", QStringLiteral("Active"))) << status("SHOP_KEY").toStdString();
    ASSERT_TRUE(statusBecomes("API_KEY", QStringLiteral("Active"))) << status("API_KEY").toStdString();
    EXPECT_TRUE(details("SHOP_KEY").empty());
    EXPECT_EQ(shownDetails(), std::vector<std::string>{"Active"});

    // `rm -rf ~/shop; git clone ... ~/shop`: the new folder lists the name, and still gets nothing.
    // Made beside it first, so that the file system cannot give it the old one's number. The
    // details already open follow the row.
    listing(home + "/shop.new", "SHOP_KEY");
    std::filesystem::remove_all(home + "/shop");
    std::filesystem::rename(home + "/shop.new", home + "/shop");
    EXPECT_TRUE(statusBecomes("SHOP_KEY", QStringLiteral("Replaced"))) << status("SHOP_KEY").toStdString();
    const std::vector<std::string> replacedDetails{
        "Replaced", "The folder now at " + shown("/shop") + " is not the one SHOP_KEY was chosen for, so no shell "
                    "there receives it. To use this folder, choose it again in the editor (Edit)."};
    EXPECT_TRUE(QTest::qWaitFor([&] { return shownDetails() == replacedDetails; }, 20000))
        << "the details still say " << ::testing::PrintToString(shownDetails());
    saveScreenshots(setup, QStringLiteral("details-follow-folder-replaced"));
    EXPECT_EQ(details("SHOP_KEY"),
              std::vector<std::string>{"The folder now at " + shown("/shop") + " is not the one SHOP_KEY was chosen "
                                       "for, so no shell there receives it. To use this folder, choose it again in "
                                       "the editor (Edit)."});
    saveScreenshots(setup, QStringLiteral("status-folder-replaced"));
    // A variable chosen for the new folder since: two sections for ~/shop, told apart.
    addVariable(setup.world, *setup.model, "SHOP_NEW", "never-shown",
                SecretAccessPolicy::exactDirectories({ScopedDirectory::resolvingUserPath(home + "/shop", home)}));
    const auto sectionTitles = [&] {
        std::vector<std::string> titles;
        for (int row = 0; row < rows->rowCount(); ++row) titles.push_back(rows->index(row, 0).data().toString().toStdString());
        // The two folders at one path are ordered by their numbers, which the test does not choose.
        std::sort(titles.begin(), titles.end());
        return titles;
    };
    std::vector<std::string> titles{"Global", shown("/shop"), shown("/shop") + " (folder replaced)",
                                    shown("/work/api")};
    std::sort(titles.begin(), titles.end());
    EXPECT_TRUE(QTest::qWaitFor([&] { return sectionTitles() == titles; }, 20000))
        << ::testing::PrintToString(sectionTitles());

    // `mv ~/work ~/work.old` while ~/work/api is shown: only its parent moved.
    setup.variables().clearSelection();
    std::filesystem::rename(home + "/work", home + "/work.old");
    EXPECT_TRUE(statusBecomes("API_KEY", QStringLiteral("Folder gone"))) << status("API_KEY").toStdString();
    EXPECT_EQ(details("API_KEY"),
              std::vector<std::string>{shown("/work/api") + " is gone (deleted or moved away), so no shell receives "
                                       "API_KEY there. Choose its folder again in the editor (Edit)."});
    saveScreenshots(setup, QStringLiteral("status-folder-gone"));
    for (const ReleaseState state : {ReleaseState::folderReplaced, ReleaseState::folderMoved, ReleaseState::folderGone}) {
        EXPECT_LE(variableskit::statusCapsuleSize(variableskit::statusCapsuleText(state)).width(),
                  variabletable::kStatusWidth)
            << variableskit::statusCapsuleText(state).toStdString();
    }

    setup.variables().clearSelection();
    std::filesystem::rename(home + "/work.old", home + "/work");
    EXPECT_TRUE(statusBecomes("API_KEY", QStringLiteral("Active"))) << status("API_KEY").toStdString();
}

// In the editor the keyboard stays where the person is: Tab onto the expiration switch shows it
// whole above the footer, and Return on a folder row's remove button goes on to the remove
// button of the row that takes its place, or to "+ Add path" once none is left to remove; never
// back to Name at the top of the form.
TEST(WindowByKeyboardTest, InTheEditorTheKeyboardStaysWhereThePersonIs) {
    FullWindow setup;
    setup.focus(setup.named("hushwarden.toolbar.add-variable"));
    setup.press(Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return setup.named("hushwarden.variable-editor.has-expiration") != nullptr; }));
    waitForRest(*setup.window);

    QWidget* expiration = setup.named("hushwarden.variable-editor.has-expiration");
    for (int i = 0; i < 40 && setup.focused() != expiration; ++i) setup.press(Qt::Key_Tab);
    ASSERT_EQ(setup.focused(), expiration);
    waitForRest(*setup.window);
    const auto inForm = placeInForm(*expiration);
    ASSERT_TRUE(inForm.has_value());
    // Whole, and not flush against the form's foot where the footer begins: room below it shows
    // that it stands on its plate.
    EXPECT_TRUE(inForm->viewport.adjusted(0, 0, 0, -12).contains(inForm->place))
        << "switch at " << inForm->place.top() << ".." << inForm->place.bottom() << " in a form "
        << inForm->viewport.height() << " high";
    auto* save = setup.named("hushwarden.variable-editor.save");
    ASSERT_NE(save, nullptr);
    EXPECT_LT(expiration->mapTo(setup.window.get(), QPoint(0, expiration->height())).y(),
              save->mapTo(setup.window.get(), QPoint()).y());
    saveScreenshots(setup, QStringLiteral("editor-expiration-by-keyboard"));

    // Three folder rows.
    QAbstractButton* folders = nullptr;
    for (auto* option : setup.window->findChildren<QRadioButton*>()) {
        if (option->text() == QString::fromStdString(title(Availability::selectedFolders))) folders = option;
    }
    ASSERT_NE(folders, nullptr);
    folders->click();
    settle();
    auto* add = setup.named<QAbstractButton>("hushwarden.variable-editor.add-path");
    ASSERT_NE(add, nullptr);
    const auto remove = [&](int row) {
        return setup.named<QAbstractButton>(QStringLiteral("hushwarden.variable-editor.remove-path.%1").arg(row).toUtf8());
    };
    const auto rows = [&] {
        int count = 0;
        while (remove(count) != nullptr) ++count;
        return count;
    };
    while (rows() < 3) {
        add->click();
        settle();
    }
    struct Case {
        const char* name;
        int rowsBefore;
        int pressed;
        const char* then;
    };
    const std::vector<Case> cases{
        {"a middle row: the next row's button, now in its place", 3, 1, "hushwarden.variable-editor.remove-path.1"},
        {"the last row: no row after it", 3, 2, "hushwarden.variable-editor.add-path"},
        {"the first of two: the one left cannot be removed", 2, 0, "hushwarden.variable-editor.add-path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        while (rows() < c.rowsBefore) {
            add->click();
            settle();
        }
        ASSERT_EQ(rows(), c.rowsBefore);
        setup.focus(remove(c.pressed));
        setup.press(Qt::Key_Return);
        settle();
        EXPECT_EQ(rows(), c.rowsBefore - 1);
        ASSERT_NE(setup.focused(), nullptr);
        EXPECT_EQ(setup.focused()->objectName().toStdString(), c.then);
    }
}

// "+ Add path" hands the keyboard to the row it adds, pressed by keyboard or clicked, and the
// form scrolls that row into view with room around it, clear of the footer: the path typed
// next lands in it.
TEST(WindowByKeyboardTest, AddPathHandsTheKeyboardToTheRowItAdds) {
    FullWindow setup;
    setup.focus(setup.named("hushwarden.toolbar.add-variable"));
    setup.press(Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return setup.named("hushwarden.variable-editor.add-path") != nullptr; }));
    waitForRest(*setup.window);
    QRadioButton* folders = nullptr;
    for (auto* option : setup.window->findChildren<QRadioButton*>()) {
        if (option->text() == QString::fromStdString(title(Availability::selectedFolders))) folders = option;
    }
    ASSERT_NE(folders, nullptr);
    setup.focus(folders);
    setup.press(Qt::Key_Space);
    ASSERT_TRUE(folders->isChecked());
    auto* add = setup.named<QAbstractButton>("hushwarden.variable-editor.add-path");
    ASSERT_NE(add, nullptr);
    const auto path = [&](int row) {
        return setup.named<QLineEdit>(QStringLiteral("hushwarden.variable-editor.folder-path.%1").arg(row).toUtf8());
    };
    struct Case {
        const char* name;
        std::function<void()> press;
        bool byKeyboard;  // the ring shows only then
        const char* typed;
        const char* picture;
    };
    const std::vector<Case> cases{
        {"Return on the button",
         [&] {
             setup.focus(add);
             setup.press(Qt::Key_Return);
         },
         true, "~/src/shop", "editor-new-folder-row-by-keyboard"},
        {"a click on the button", [&] { QTest::mouseClick(add, Qt::LeftButton); }, false, "~/src/shop-admin",
         "editor-new-folder-row-by-mouse"},
    };
    int rows = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(path(rows - 1), nullptr);
        ASSERT_EQ(path(rows), nullptr);
        c.press();
        settle();
        waitForRest(*setup.window);
        QLineEdit* added = path(rows);
        ASSERT_NE(added, nullptr);
        ++rows;
        ASSERT_EQ(setup.focused(), added) << (setup.focused() ? setup.focused()->objectName().toStdString() : "nothing");
        if (c.byKeyboard) {
            EXPECT_TRUE(kit::showsKeyboardFocus(added));
        }
        const auto inForm = placeInForm(*added);
        ASSERT_TRUE(inForm.has_value());
        // The whole field with room above and below it, not flush with the footer.
        EXPECT_TRUE(inForm->viewport.adjusted(0, 12, 0, -12).contains(inForm->place))
            << "field at " << inForm->place.top() << ".." << inForm->place.bottom() << " in a form "
            << inForm->viewport.height() << " high";
        QTest::keyClicks(setup.focused(), QString::fromUtf8(c.typed));
        settle();
        EXPECT_EQ(added->text().toStdString(), c.typed);
        saveScreenshots(setup, QString::fromUtf8(c.picture));
    }
}

// ---------------------------------------------------------------------------------
// The default size

// At 900 x 520 a variable's details take most of the list's height: the row they are about
// stays in view once they have, also a row far down that the keyboard chose, which the list
// showed before the details came.
TEST(WindowByKeyboardTest, TheDetailsKeepTheirRowInViewAtTheDefaultSize) {
    FullWindow setup;
    for (const char* name : {"BRAVO_TOKEN", "CHARLIE_TOKEN", "DELTA_TOKEN", "ECHO_TOKEN", "FOXTROT_TOKEN",
                             "GOLF_TOKEN", "HOTEL_TOKEN"}) {
        addVariable(setup.world, *setup.model, name, "not-shown");
    }
    settle();
    // As for a person who answered the offer to open at login: its banner takes no height.
    auto* keepOff = [&]() -> QAbstractButton* {
        QWidget* offer = setup.named("openAtLoginOffer");
        for (auto* button : offer != nullptr ? offer->findChildren<QAbstractButton*>() : QList<QAbstractButton*>()) {
            if (button->text() == QStringLiteral("Keep Off")) return button;
        }
        return nullptr;
    }();
    if (keepOff != nullptr) keepOff->click();
    settle();
    ASSERT_EQ(setup.named("openAtLoginOffer"), nullptr);
    auto* table = setup.named<VariableTable>("hushwarden.variables.table");
    ASSERT_NE(table, nullptr);
    struct Case {
        const char* name;
        std::vector<Qt::Key> keys;  // after Tab's way into the list, which lands on the first row
        int row;                    // the row chosen, counted from the top
    };
    const std::vector<Case> cases{
        {"the fifth by Down", {Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Down}, 4},
        {"the last by End", {Qt::Key_End}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        table->scrollToTop();
        setup.focus(table);
        for (const Qt::Key key : c.keys) setup.press(key);
        setup.press(Qt::Key_Return);
        waitForRest(*setup.window);
        const auto chosen = setup.variables().selectedSecretID();
        ASSERT_TRUE(chosen.has_value());
        const QModelIndex row = setup.section->page().listModel().indexOf(*chosen);
        ASSERT_TRUE(row.isValid());
        EXPECT_EQ(row.row(), c.row);
        // The details took the height: the list shows fewer rows than the chosen one's place.
        ASSERT_LT(table->viewport()->height(), (c.row + 1) * table->visualRect(row).height());
        EXPECT_TRUE(table->viewport()->rect().contains(table->visualRect(row)))
            << "row at " << table->visualRect(row).top() << ".." << table->visualRect(row).bottom() << " in a list "
            << table->viewport()->height() << " high";
        expectNoRowCutBelowThePinnedHeader(*table);
        if (c.row == 4) saveScreenshots(setup, QStringLiteral("variable-details-by-keyboard"));
        setup.press(Qt::Key_Escape);
        waitForRest(*setup.window);
        ASSERT_FALSE(setup.variables().selectedSecretID().has_value());
    }
}

// At the default size, a folder variable whose details say the most (a note, a folder whose
// .env.warden does not list it, with the setup offered) among enough rows to scroll: chosen by a
// click or by the keyboard, its row stands whole above its details and below the pinned section
// header, and the details' buttons show whole.
TEST(WindowByKeyboardTest, TheTallestDetailsKeepTheirRowInViewAtTheDefaultSize) {
    FullWindow setup;
    ASSERT_EQ(setup.window->size(), QSize(ManagementWindow::idealWidth, ManagementWindow::minimumHeight));
    const std::string home = setup.world.home().path();
    for (const char* name : {"BRAVO_TOKEN", "CHARLIE_TOKEN", "DELTA_TOKEN", "ECHO_TOKEN", "FOXTROT_TOKEN"}) {
        addVariable(setup.world, *setup.model, name, "not-shown");
    }
    std::filesystem::create_directories(home + "/src/shop");
    const SecretAccessPolicy shop =
        SecretAccessPolicy::exactDirectories({ScopedDirectory::resolvingUserPath(home + "/src/shop", home)});
    for (const char* name : {"SHOP_A_KEY", "SHOP_B_KEY", "SHOP_C_KEY", "SHOP_D_KEY"}) {
        addVariable(setup.world, *setup.model, name, "not-shown", shop);
    }
    settle();
    auto* keepOff = [&]() -> QAbstractButton* {
        QWidget* offer = setup.named("openAtLoginOffer");
        for (auto* button : offer != nullptr ? offer->findChildren<QAbstractButton*>() : QList<QAbstractButton*>()) {
            if (button->text() == QStringLiteral("Keep Off")) return button;
        }
        return nullptr;
    }();
    if (keepOff != nullptr) keepOff->click();
    settle();
    auto* table = setup.named<VariableTable>("hushwarden.variables.table");
    ASSERT_NE(table, nullptr);
    const auto secretNamed = [&](const std::string& name) {
        for (const SecretMetadata& secret : setup.model->secrets()) {
            if (secret.name == name) return std::optional<SecretMetadata>(secret);
        }
        return std::optional<SecretMetadata>();
    };
    const auto rowOf = [&](const char* name) { return setup.section->page().listModel().indexOf(secretNamed(name)->id); };
    // Until the page has read the folder: its details then say it does not list the name.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return rowOf("SHOP_D_KEY").siblingAtColumn(VariableListModel::statusColumn).data().toString() ==
               QStringLiteral("Not listed");
    }, 20000));
    struct Case {
        const char* name;
        bool byKeyboard;
    };
    for (const Case& c : {Case{"SHOP_D_KEY", false}, Case{"SHOP_D_KEY", true}, Case{"SHOP_C_KEY", false}}) {
        SCOPED_TRACE(std::string(c.name) + (c.byKeyboard ? ", keyboard" : ", click"));
        table->scrollToTop();
        settle();
        const QModelIndex target = rowOf(c.name);
        if (c.byKeyboard) {
            setup.focus(table);
            setup.press(Qt::Key_End);
            setup.press(Qt::Key_Return);
        } else {
            table->scrollTo(target);
            settle();
            const QRect place = table->visualRect(target);
            ASSERT_TRUE(table->viewport()->rect().contains(place.center()));
            QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, place.center());
            settle();
        }
        waitForRest(*setup.window);
        ASSERT_EQ(setup.variables().selectedSecretID(), secretNamed(c.name)->id);
        ASSERT_NE(setup.named("hushwarden.variable-detail.set-up-folders"), nullptr);
        QRect readable = table->viewport()->rect();
        if (const QRect pinned = table->pinnedHeaderRect(); !pinned.isEmpty()) readable.setTop(pinned.bottom() + 1);
        const QRect ringed = table->visualRect(rowOf(c.name));
        EXPECT_TRUE(readable.contains(ringed)) << "row at " << ringed.top() << ".." << ringed.bottom()
                                               << " where the list shows " << readable.top() << ".."
                                               << readable.bottom();
        for (const char* name : {"hushwarden.variable-detail.toggle-active", "hushwarden.variable-detail.delete",
                                 "hushwarden.variable-detail.set-up-folders", "hushwarden.variable-detail.close"}) {
            QWidget* button = setup.named(name);
            ASSERT_NE(button, nullptr) << name;
            const QRegion cut = QRegion(button->rect()) - button->visibleRegion();
            EXPECT_TRUE(cut.isEmpty()) << name << " cut by " << cut.boundingRect().height() << " of "
                                       << button->height();
        }
        expectNoRowCutBelowThePinnedHeader(*table);
        if (!c.byKeyboard && std::string_view(c.name) == "SHOP_D_KEY") {
            saveScreenshots(setup, QStringLiteral("variable-details-tallest-at-default-size"));
        }
        setup.press(Qt::Key_Escape);
        waitForRest(*setup.window);
        ASSERT_FALSE(setup.variables().selectedSecretID().has_value());
    }
}

// With the offer to open at login up, and then with the agent's failure above it too, at the
// window's smallest size and at its default one, the last of five rows chosen by keyboard or by a
// click stands whole above its details, clear of the pinned section header, and the details'
// buttons show whole: the banners give way while the details show, and are back once they close.
TEST(WindowByKeyboardTest, TheDetailsKeepTheirRowInViewWhateverBannerShows) {
    FullWindow setup;
    for (const char* name : {"BRAVO_TOKEN", "CHARLIE_TOKEN", "DELTA_TOKEN", "ECHO_TOKEN"}) {
        addVariable(setup.world, *setup.model, name, "not-shown");
    }
    settle();
    const auto shows = [&](const char* banner) {
        QWidget* strip = setup.named(banner);
        return strip != nullptr && strip->isVisible();
    };
    ASSERT_TRUE(shows("openAtLoginOffer"));
    // The agent's failure, the red banner with its Retry: something that is no socket holds the
    // management socket's name.
    const auto failAgent = [&] {
        setup.model->stopLocalAgent();
        std::filesystem::create_directories(setup.world.layout().managementSocketPath() + "/occupied");
        setup.model->startLocalAgent();
        setup.model->clearErrorMessage();
        settle();
        ASSERT_TRUE(shows("hushwarden.variables.agent-failure"));
    };
    auto* table = setup.named<VariableTable>("hushwarden.variables.table");
    ASSERT_NE(table, nullptr);
    std::optional<Uuid> last;
    struct Case {
        const char* name;
        bool agentFailed;  // from this case on
        QSize size;
        bool byKeyboard;
        const char* picture;  // none for no picture
    };
    const QSize defaultSize(ManagementWindow::idealWidth, ManagementWindow::minimumHeight);
    const QSize smallest(ManagementWindow::minimumWidth, ManagementWindow::minimumHeight);
    const std::vector<Case> cases{
        {"offer, default size, keyboard", false, defaultSize, true, "variable-details-with-offer-by-keyboard"},
        {"offer, default size, click", false, defaultSize, false, "variable-details-with-offer-by-mouse"},
        {"offer, smallest size, keyboard", false, smallest, true, nullptr},
        {"offer, smallest size, click", false, smallest, false, nullptr},
        {"agent failure, smallest size, keyboard", true, smallest, true, nullptr},
        {"agent failure, smallest size, click", true, smallest, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.agentFailed && !shows("hushwarden.variables.agent-failure")) failAgent();
        setup.window->resize(c.size);
        settle();
        waitForRest(*setup.window);
        ASSERT_EQ(setup.window->size(), c.size);
        table->scrollToTop();
        if (c.byKeyboard) {
            setup.focus(table);
            setup.press(Qt::Key_End);
            setup.press(Qt::Key_Return);
        } else {
            ASSERT_TRUE(last.has_value());
            // Scrolled to first where the banners leave the list too short for all five rows.
            const QModelIndex target = setup.section->page().listModel().indexOf(*last);
            table->scrollTo(target);
            settle();
            const QRect place = table->visualRect(target);
            ASSERT_TRUE(table->viewport()->rect().contains(place.center()));
            QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, place.center());
            settle();
        }
        waitForRest(*setup.window);
        const auto chosen = setup.variables().selectedSecretID();
        ASSERT_TRUE(chosen.has_value());
        if (!last) last = chosen;
        EXPECT_EQ(chosen, last);
        const QModelIndex row = setup.section->page().listModel().indexOf(*chosen);
        ASSERT_TRUE(row.isValid());
        // The whole row, its ring drawn inside it, below the pinned section header where one shows.
        QRect readable = table->viewport()->rect();
        if (const QRect pinned = table->pinnedHeaderRect(); !pinned.isEmpty()) readable.setTop(pinned.bottom() + 1);
        const QRect ringed = table->visualRect(row);
        EXPECT_TRUE(readable.contains(ringed)) << "row at " << ringed.top() << ".." << ringed.bottom()
                                               << " where the list shows " << readable.top() << ".."
                                               << readable.bottom();
        for (const char* name : {"hushwarden.variable-detail.toggle-active", "hushwarden.variable-detail.delete",
                                 "hushwarden.variable-detail.reveal", "hushwarden.variable-detail.close"}) {
            QWidget* button = setup.named(name);
            ASSERT_NE(button, nullptr) << name;
            const QRegion cut = QRegion(button->rect()) - button->visibleRegion();
            EXPECT_TRUE(cut.isEmpty()) << name << " cut by " << cut.boundingRect().height() << " of "
                                       << button->height();
        }
        EXPECT_FALSE(shows("openAtLoginOffer"));
        EXPECT_FALSE(shows("hushwarden.variables.agent-failure"));
        if (c.picture != nullptr) saveScreenshots(setup, QString::fromUtf8(c.picture));
        setup.press(Qt::Key_Escape);
        waitForRest(*setup.window);
        ASSERT_FALSE(setup.variables().selectedSecretID().has_value());
        EXPECT_TRUE(shows("openAtLoginOffer"));
        EXPECT_EQ(shows("hushwarden.variables.agent-failure"), c.agentFailed);
    }
}

// The history by keyboard at the default size, pictured in both schemes: Tab rings the list,
// the first Down rings the first entry without opening it, and Return opens its details.
TEST(WindowByKeyboardTest, TheHistoryByKeyboardAtTheDefaultSize) {
    FullWindow setup;
    setup.window->selectSection(AppSection::activity);
    settle();
    setup.world.authenticator().willSucceed();
    auto* unlock = setup.named<QAbstractButton>("hushwarden.activity.unlock");
    ASSERT_NE(unlock, nullptr);
    setup.focus(unlock);
    setup.press(Qt::Key_Return);
    auto* list = setup.named<QListView>("hushwarden.activity.list");
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible() && list->model()->rowCount() > 1; }, 10000));
    settle();
    // Tab from the toolbar into the list.
    setup.focus(setup.named("hushwarden.toolbar.activity.lock"));
    setup.press(Qt::Key_Tab);
    ASSERT_EQ(setup.focused(), list);
    EXPECT_FALSE(list->currentIndex().isValid());
    saveScreenshots(setup, QStringLiteral("activity-list-focused"));
    setup.press(Qt::Key_Down);
    QModelIndex first;
    for (int r = 0; r < list->model()->rowCount() && !first.isValid(); ++r) {
        if (list->model()->index(r, 0).flags() & Qt::ItemIsEnabled) first = list->model()->index(r, 0);
    }
    EXPECT_EQ(list->currentIndex(), first);
    EXPECT_TRUE(list->selectionModel()->selectedIndexes().isEmpty());
    saveScreenshots(setup, QStringLiteral("activity-first-entry-by-keyboard"));
    setup.press(Qt::Key_Return);
    ASSERT_NE(setup.named("hushwarden.activity-detail.panel"), nullptr);
    saveScreenshots(setup, QStringLiteral("activity-entry-open-by-keyboard"));
}

// At 900 x 520 the header's status is whole, and the import's message reads as a paragraph,
// not a narrow column; pictures of every onboarding step, the settings page, the import review
// and its result in both schemes.
TEST(WindowByKeyboardTest, AtTheDefaultSizeNothingToReadIsCut) {
    {
        FullWindow setup;
        EXPECT_EQ(setup.window->size(), QSize(900, 520));
        const QLabel& caption = setup.window->navigation().caption();
        EXPECT_EQ(caption.text(), caption.toolTip()) << "the status is cut short";
        saveScreenshots(setup, QStringLiteral("header-variables"));
        setup.window->selectSection(AppSection::settings);
        settle();
        saveScreenshots(setup, QStringLiteral("settings"));

        const std::string folder = setup.world.home() / "project";
        std::filesystem::create_directory(folder);
        for (const auto& [name, text] : {std::pair{"/.env", "IMPORTED_TOKEN=never-shown\n"},
                                         std::pair{"/.env.local", "DATABASE_URL=postgres://x\n"}}) {
            std::FILE* file = std::fopen((folder + name).c_str(), "w");
            std::fputs(text, file);
            std::fclose(file);
            std::filesystem::permissions(folder + name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        }
        setup.window->selectSection(AppSection::warden);
        const std::string home = setup.world.home().path();
        setup.variables().setPlanBuilder([home](const std::string& path) { return DotEnvImporter::plan(path, home); });
        setup.variables().importFolder(folder);
        ASSERT_TRUE(QTest::qWaitFor([&] { return setup.window->findChild<DotEnvImportReviewView*>() != nullptr; }));
        settle();
        // The warning that the files go for good shows whole, above the buttons.
        auto* warning = setup.named("hushwarden.dotenv-import.callout");
        ASSERT_NE(warning, nullptr);
        EXPECT_EQ(warning->visibleRegion().boundingRect(), warning->rect());
        saveScreenshots(setup, QStringLiteral("import-review"));
        setup.world.authenticator().willSucceed();
        setup.variables().importReviewedPlan();
        ASSERT_TRUE(QTest::qWaitFor([&] { return setup.alert() != nullptr; }, 10000));
        QMessageBox* result = setup.alert();
        EXPECT_EQ(result->text(), QStringLiteral("Import complete"));
        auto* message = result->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
        ASSERT_NE(message, nullptr);
        const int lines = message->height() / message->fontMetrics().lineSpacing();
        EXPECT_LE(lines, 3) << "the message stands in a narrow column";
        saveScreenshots(setup, QStringLiteral("import-complete"));
        result->done(0);
        settle();
    }

    FullWindow setup(/*onboardingDone=*/false);
    ASSERT_NE(setup.window->onboarding(), nullptr);
    // The view declares no meta-object of its own, so it is found by its C++ type.
    FirstLaunchOnboardingView* view = nullptr;
    for (QWidget* child : setup.window->onboarding()->findChildren<QWidget*>()) {
        if (auto* candidate = dynamic_cast<FirstLaunchOnboardingView*>(child)) view = candidate;
    }
    ASSERT_NE(view, nullptr);
    for (const char* step : {"welcome", "shell", "terminals"}) {
        SCOPED_TRACE(step);
        settle();
        waitForRest(*setup.window);
        // Every step fits the sheet at this size: no scroll bar shows.
        EXPECT_FALSE(view->stepScroll()->verticalScrollBar()->isVisible());
        // The startup file is written from "~", as every other path.
        if (auto* startupFile = setup.named<QLabel>("hushwarden.onboarding.zsh-startup-file");
            startupFile != nullptr && qEnvironmentVariableIsEmpty("ZDOTDIR")) {
            EXPECT_EQ(startupFile->text(), QStringLiteral("~/.zshrc"));
        }
        saveScreenshots(setup, QStringLiteral("onboarding-%1").arg(QString::fromUtf8(step)));
        for (QAbstractButton* button : view->findChildren<QAbstractButton*>()) {
            const QString name = button->objectName();
            if (button->isVisible() && (name == QStringLiteral("hushwarden.onboarding.continue") ||
                                        name == QStringLiteral("hushwarden.onboarding.not-now") ||
                                        name == QStringLiteral("hushwarden.onboarding.next"))) {
                button->click();
                break;
            }
        }
    }
}

// The application folder handed to another account: the panel names it with the tool's
// sentence, the status says the cause in a few words, and no banner offers an install or
// speaks of the failures it caused; in both schemes.
TEST(WindowByKeyboardTest, TheApplicationFolderOfAnotherAccountIsNamedAsTheToolNamesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another account needs root";
    FullWindow setup;
    const std::string folder = setup.world.layout().applicationSupportDirectory();
    setup.restart([&] {
        ASSERT_EQ(::chown(folder.c_str(), ::geteuid() + 4242, ::getegid()), 0);
        setup.world.shellIntegration->outcome = std::nullopt;
    });
    const std::string sentence = DataFolderText::notOfThisAccount("~/.local/share/Hushwarden/com.hushwarden.app");
    auto* text = setup.named("hushwarden.variables.load-failure")->findChild<kit::SelectableText*>();
    ASSERT_NE(text, nullptr);
    for (const AppAppearance scheme : {AppAppearance::dark, AppAppearance::light}) {
        SCOPED_TRACE(scheme == AppAppearance::dark ? "dark" : "light");
        showInScheme(setup, scheme);
        EXPECT_EQ(setup.window->navigation().caption().toolTip().toStdString(), "Data folder permissions are unsafe");
        EXPECT_EQ(text->text().toStdString(), sentence);
        EXPECT_EQ(text->visibleRegion().boundingRect(), text->rect());
        for (auto* strip : setup.window->findChildren<variableskit::StatusStrip*>()) {
            EXPECT_FALSE(strip->isVisible() && strip->objectName() != QStringLiteral("openAtLoginOffer"))
                << strip->textLabel()->text().toStdString();
        }
    }
    saveScreenshots(setup, QStringLiteral("application-folder-of-another-account"));
    ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), ::getegid()), 0);
}

// The data folder opened to other accounts (chmod 777), then the window read at its default size
// in both schemes: the status says in a few words that the data folder's permissions are unsafe,
// the panel says which folder and the command that puts it right, whole, its text reached by Tab,
// selected and copied by the keyboard and read by a screen reader, and no banner echoes the cause
// in untrue words (install what is installed, history that cannot be verified, terminals that
// could not be loaded). chmod 700 while it runs changes the panel at once to say that a new start
// takes it in, and the new start puts everything right.
TEST(WindowByKeyboardTest, ADataFolderOpenToOthersIsNamedWholeWithWhatPutsItRight) {
    FullWindow setup;
    const std::string folder = setup.world.layout().applicationSupportDirectory();
    // The installed integration's receipt lies in that folder too: its refresh cannot read it.
    setup.restart([&] {
        ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
        setup.world.shellIntegration->outcome = std::nullopt;
    });
    ASSERT_EQ(setup.window->size(), QSize(ManagementWindow::idealWidth, ManagementWindow::minimumHeight));
    const QString shown = QStringLiteral("~/.local/share/Hushwarden/com.hushwarden.app");
    const QString sentence = QStringLiteral(
                                 "The permissions of Hushwarden's data folder %1 are unsafe: other accounts can add, remove "
                                 "or rename what is in it, so Hushwarden does not use it. Run chmod 700 %1, then quit and "
                                 "open Hushwarden again.")
                                 .arg(shown);
    const auto banners = [&] {
        QStringList shownBanners;
        for (auto* strip : setup.window->findChildren<variableskit::StatusStrip*>()) {
            if (strip->isVisible() && strip->objectName() != QStringLiteral("openAtLoginOffer")) {
                shownBanners << strip->textLabel()->text();
            }
        }
        return shownBanners;
    };
    QWidget* panel = setup.named("hushwarden.variables.load-failure");
    ASSERT_NE(panel, nullptr);
    auto* text = panel->findChild<kit::SelectableText*>();
    ASSERT_NE(text, nullptr);
    const QLabel& caption = setup.window->navigation().caption();
    for (const AppAppearance scheme : {AppAppearance::dark, AppAppearance::light}) {
        SCOPED_TRACE(scheme == AppAppearance::dark ? "dark" : "light");
        showInScheme(setup, scheme);
        EXPECT_EQ(caption.toolTip().toStdString(), "Data folder permissions are unsafe");
        EXPECT_EQ(caption.text(), caption.toolTip()) << "the status is cut short";
        EXPECT_EQ(text->text().toStdString(), sentence.toStdString());
        // Whole: every line of the text has its height, and nothing of it is out of view.
        EXPECT_GE(text->height(), text->heightForWidth(text->width()));
        EXPECT_EQ(text->visibleRegion().boundingRect(), text->rect());
        EXPECT_TRUE(banners().isEmpty()) << banners().join(QStringLiteral(" | ")).toStdString();
    }
    setup.appearance.setString(AppearancePreferenceKeys::appearance, "dark");
    applyApplicationAppearance(AppAppearance::dark, setup.appearance);
    settle();
    saveScreenshots(setup, QStringLiteral("data-folder-open-to-others"));

    // By the keyboard: Tab from the toolbar reaches the text, which a screen reader reads, and
    // the keys that select to its end, then Ctrl+C, copy it whole.
    setup.focus(setup.named("hushwarden.toolbar.add-variable"));
    for (int i = 0; i < 8 && setup.focused() != text; ++i) setup.press(Qt::Key_Tab);
    ASSERT_EQ(setup.focused(), text);
    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(text);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->text(QAccessible::Name).toStdString(), sentence.toStdString());
    EXPECT_TRUE(reader->state().focused);
    QTest::keyClick(text, Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(text, Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(text, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), sentence.toStdString());
    saveScreenshots(setup, QStringLiteral("data-folder-open-to-others-text-focused"));

    // The other pages that read through that folder name the same cause, selectable, and offer
    // nothing that reads the folder again; none of them speaks of tampering or a missing install.
    const auto shownWords = [&] {
        QStringList words;
        for (auto* label : setup.window->findChildren<QLabel*>()) {
            if (label->isVisible()) words << label->text();
        }
        for (auto* button : setup.window->findChildren<QAbstractButton*>()) {
            if (button->isVisible()) words << button->text();
        }
        return words.join(QLatin1Char('\n'));
    };
    const auto showsCauseSelectable = [&](const char* holderName, const QString& words) {
        QWidget* holder = setup.named(holderName);
        if (holder == nullptr || !holder->isVisible()) return false;
        QList<kit::SelectableText*> texts = holder->findChildren<kit::SelectableText*>();
        if (auto* itself = qobject_cast<kit::SelectableText*>(holder)) texts << itself;
        return std::any_of(texts.begin(), texts.end(),
                           [&](auto* candidate) { return candidate->isVisible() && candidate->text().contains(words); });
    };
    const QString& cause = sentence;
    setup.world.authenticator().willSucceed();
    setup.window->selectSection(AppSection::activity);
    settle();
    if (auto* unlock = setup.named<QAbstractButton>("hushwarden.activity.unlock"); unlock && unlock->isVisible()) {
        setup.focus(unlock);
        setup.press(Qt::Key_Return);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return showsCauseSelectable("hushwarden.activity.unavailable", cause); }, 30000))
        << shownWords().toStdString();
    saveScreenshots(setup, QStringLiteral("data-folder-open-activity"));
    setup.window->selectSection(AppSection::terminals);
    settle();
    EXPECT_TRUE(showsCauseSelectable("hushwarden.approved-terminals.failure", cause)) << shownWords().toStdString();
    EXPECT_EQ(setup.named("hushwarden.approved-terminals.failure.retry"), nullptr);
    saveScreenshots(setup, QStringLiteral("data-folder-open-terminals"));
    setup.window->selectSection(AppSection::settings);
    settle();
    EXPECT_TRUE(showsCauseSelectable("hushwarden.settings.zsh-integration-open-data-folder", cause))
        << shownWords().toStdString();
    auto* install = setup.named("hushwarden.settings.install-zsh-integration");
    EXPECT_TRUE(install == nullptr || !install->isVisible());
    // Tab brings the keyboard, and the page's scroll, to it at the section's end.
    QWidget* settingsCause = setup.named("hushwarden.settings.zsh-integration-open-data-folder");
    setup.focus(setup.named("hushwarden.settings.appearance.dark"));
    for (int i = 0; i < 20 && setup.focused() != settingsCause; ++i) setup.press(Qt::Key_Tab);
    EXPECT_EQ(setup.focused(), settingsCause);
    settle();
    EXPECT_EQ(settingsCause->visibleRegion().boundingRect(), settingsCause->rect());
    saveScreenshots(setup, QStringLiteral("data-folder-open-settings"));
    for (const char* echo : {"could not be verified", "couldn’t be verified",
                             "Install the signed helper, hush-warden management command, and zsh plugin."}) {
        for (const AppSection section : {AppSection::activity, AppSection::terminals, AppSection::settings}) {
            setup.window->selectSection(section);
            settle();
            EXPECT_FALSE(shownWords().contains(QString::fromUtf8(echo))) << echo << " on " << static_cast<int>(section);
        }
    }
    setup.window->selectSection(AppSection::warden);
    settle();

    // chmod 700 while it runs: the panel says so from the chmod alone, with nothing else
    // changing, and tells the person to start it again rather than to run the command once more.
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    const QString restart = QStringLiteral(
        "The permissions of Hushwarden's data folders are safe now, but Hushwarden reads them again only when it "
        "starts: quit and open Hushwarden again.");
    const auto panelSays = [&] {
        QWidget* now = setup.named("hushwarden.variables.load-failure");
        auto* words = now != nullptr ? now->findChild<kit::SelectableText*>() : nullptr;
        return words != nullptr && words->isVisible() ? words->text() : QString();
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return panelSays() == restart; }, 30000)) << panelSays().toStdString();
    saveScreenshots(setup, QStringLiteral("data-folder-private-while-running"));

    setup.restart([&] {
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        setup.world.shellIntegration->outcome = installer::RefreshOutcome::current;
    });
    EXPECT_EQ(setup.named("hushwarden.variables.load-failure"), nullptr);
    auto* table = setup.named<VariableTable>("hushwarden.variables.table");
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(table->isVisible());
    EXPECT_EQ(setup.model->secrets().size(), 1U);
    EXPECT_TRUE(banners().isEmpty()) << banners().join(QStringLiteral(" | ")).toStdString();
    EXPECT_NE(setup.window->navigation().caption().toolTip(), QStringLiteral("Data folder permissions are unsafe"));
    EXPECT_TRUE(setup.model->isAgentReady());
    saveScreenshots(setup, QStringLiteral("data-folder-private-again"));
}

}  // namespace
}  // namespace hushwarden
