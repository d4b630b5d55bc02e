// The whole window as the application puts it together (every real page, the variables
// section, the onboarding) over the real model in a temporary home, at its default size of
// 900 x 520, used by keyboard: Return presses the focused button on every page, focus goes back
// to the control that opened a sheet or alert, Tab reads each page top to bottom, and nothing a
// person must read is cut at that size. Pictures of it in both schemes are saved for a person to
// look at.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "app/components/KitFocus.h"
#include "app/components/KitMotion.h"
#include "app/components/KitTransitions.h"
#include "app/components/NavigationTabs.h"
#include "app/components/WindowSheet.h"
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
#include "app/variables/VariablesSection.h"
#include "app/variables/VariablesSheets.h"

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

// The window, and an alert over it drawn where the desktop centres it, in both schemes.
void saveScreenshots(FullWindow& setup, const QString& name) {
    const QString folder = qEnvironmentVariable("HUSHWARDEN_SCREENSHOT_DIR");
    if (folder.isEmpty()) return;
    QDir().mkpath(folder);
    for (AppAppearance appearance : {AppAppearance::dark, AppAppearance::light}) {
        setup.appearance.setString(AppearancePreferenceKeys::appearance, rawValue(appearance));
        applyApplicationAppearance(appearance, setup.appearance);
        settle();
        waitForRest(*setup.window);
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
        {AppSection::settings, "hushwarden.settings.appearance.dark",
         {"hushwarden.settings.appearance.dark", "hushwarden.settings.appearance.light",
          "hushwarden.settings.appearance.system", "hushwarden.settings.accent-tint",
          "hushwarden.settings.release-protection.requireConfirmation",
          "hushwarden.settings.release-protection.whileUnlocked"},
         7},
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

// ---------------------------------------------------------------------------------
// The default size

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

}  // namespace
}  // namespace hushwarden
