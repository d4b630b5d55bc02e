// The shell's widgets offscreen over a fake model: page requests, the activity lock, the
// error presenter, the navigation strip, the tray menu and the delegate's start-up alerts.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include "app/components/KitTransitions.h"
#include "app/components/KitColor.h"
#include "app/components/KitStyle.h"
#include "app/components/KitEnvironment.h"
#include "app/components/NavigationTabs.h"
#include "app/components/Surfaces.h"
#include "app/components/WindowSheet.h"
#include "app/services/AppAppearance.h"
#include "app/services/QtDesktopServices.h"
#include "app/shell/AuthenticationDialog.h"
#include "app/shell/HushwardenApplicationDelegate.h"
#include "app/shell/ManagementWindow.h"
#include "app/shell/MenuBar.h"
#include "app/shell/ShellIcons.h"
#include "app/shell/tests/FakeShellModel.h"
#include "app/translations/Translate.h"
#include "core/model/ApplicationInstanceLockText.h"
#include "core/model/DataFolderText.h"
#include "app/components/testing/TransitionWait.h"

namespace hushwarden {
namespace {

using testing::FakeShellModel;

bool waitUntil(const std::function<bool()>& condition, int milliseconds = 3000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void saveScreenshot(const QPixmap& pixmap, const std::string& name) {
    const char* folder = std::getenv("HUSHWARDEN_SCREENSHOTS");
    if (folder == nullptr || *folder == '\0') return;
    std::filesystem::create_directories(folder);
    pixmap.save(QString::fromStdString(std::string(folder) + "/" + name + ".png"));
}

// ---- The window ----

TEST(ManagementWindowTest, EachRouteSelectsItsSectionAndIsAcknowledged) {
    struct Case {
        ManagementRoute route;
        AppSection section;
        bool addVariable;
        bool shellIntegration;
    };
    const Case cases[] = {{ManagementRoute::variables, AppSection::warden, false, false},
                          {ManagementRoute::addVariable, AppSection::warden, true, false},
                          {ManagementRoute::approvedTerminals, AppSection::terminals, false, false},
                          {ManagementRoute::activity, AppSection::activity, false, false},
                          {ManagementRoute::settings, AppSection::settings, false, false},
                          {ManagementRoute::shellIntegration, AppSection::settings, false, true}};
    for (const auto& c : cases) {
        FakeShellModel model;
        ManagementWindow window(model);
        int shellIntegrationAsks = 0;
        QObject::connect(&window, &ManagementWindow::shellIntegrationRequested, [&] { ++shellIntegrationAsks; });
        window.selectSection(AppSection::settings);
        model.requestRoute(c.route);
        EXPECT_EQ(window.selectedSection(), c.section);
        EXPECT_EQ(window.requestsAddVariable(), c.addVariable);
        EXPECT_EQ(shellIntegrationAsks, c.shellIntegration ? 1 : 0);
        EXPECT_FALSE(model.request.has_value());
        EXPECT_EQ(window.page()->objectName().toStdString(), "hushwarden.page." + std::string(caseName(c.section)));
    }
}

TEST(ManagementWindowTest, ARequestWaitingBeforeTheWindowOpensIsAppliedOnce) {
    FakeShellModel model;
    model.request = ManagementRouteRequest::make(ManagementRoute::activity);
    ManagementWindow window(model);
    EXPECT_EQ(window.selectedSection(), AppSection::activity);
    EXPECT_FALSE(model.request.has_value());
    window.selectSection(AppSection::warden);
    window.handleManagementRouteRequest();  // nothing pending: nothing changes
    EXPECT_EQ(window.selectedSection(), AppSection::warden);
}

TEST(ManagementWindowTest, LeavingActivityLocksItAndClosingLocks) {
    FakeShellModel model;
    auto window = std::make_unique<ManagementWindow>(model);
    window->selectSection(AppSection::settings);
    EXPECT_EQ(model.lockActivityCalls, 0);
    window->selectSection(AppSection::activity);
    window->selectSection(AppSection::activity);
    EXPECT_EQ(model.lockActivityCalls, 0);
    window->selectSection(AppSection::warden);
    EXPECT_EQ(model.lockActivityCalls, 1);
    window->show();
    window->close();
    EXPECT_EQ(model.lockActivityCalls, 2);
}

TEST(ManagementWindowTest, TheErrorAlertWaitsOutTheTerminalsPageAndOkClearsTheMessage) {
    FakeShellModel model;
    ManagementWindow window(model);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.selectSection(AppSection::terminals);
    model.setError("The <b>store</b> is busy.");
    EXPECT_EQ(window.errorAlert(), nullptr);
    window.selectSection(AppSection::activity);
    QMessageBox* alert = window.errorAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text().toStdString(), "The <b>store</b> is busy.");
    EXPECT_EQ(alert->textFormat(), Qt::PlainText);
    EXPECT_EQ(alert->windowTitle().toStdString(), "Hushwarden");
    alert->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(waitUntil([&] { return !model.error.has_value(); }));
    EXPECT_EQ(window.errorAlert(), nullptr);

    // A message cleared elsewhere takes the alert away without another clear.
    model.setError("Another protected operation is in progress.");
    ASSERT_NE(window.errorAlert(), nullptr);
    model.setError(std::nullopt);
    EXPECT_EQ(window.errorAlert(), nullptr);
}

// A failed start of the local agent is published while the window is still being built: its
// alert waits for the window, then opens over it, attached to it and with the keyboard, in the
// banner's plain words, and only once however often the window shows.
TEST(ManagementWindowTest, AnErrorFromBeforeTheWindowShowsOpensOverItOnceInPlainWords) {
    FakeShellModel model;
    model.agentFailed = true;
    model.error = "Local agent error: Address already in use";
    const auto shownAlerts = [] {
        std::vector<QMessageBox*> shown;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* alert = qobject_cast<QMessageBox*>(top); alert && alert->isVisible()) shown.push_back(alert);
        }
        return shown;
    };
    ManagementWindow window(model);
    QCoreApplication::processEvents();
    EXPECT_EQ(window.errorAlert(), nullptr);
    EXPECT_TRUE(shownAlerts().empty()) << "an alert without its window";

    window.show();
    ASSERT_TRUE(waitUntil([&] { return window.errorAlert() != nullptr && window.errorAlert()->isVisible(); }));
    QMessageBox* alert = window.errorAlert();
    EXPECT_EQ(alert->parentWidget(), &window);
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert->text().toStdString(), "The local agent couldn’t start. Protected values will not be released.");
    EXPECT_TRUE(waitUntil([&] { return QApplication::activeWindow() == alert; })) << "it takes the keyboard";
    window.showMinimized();
    window.showNormal();
    QCoreApplication::processEvents();
    EXPECT_EQ(shownAlerts(), std::vector<QMessageBox*>{alert});

    QTest::keyClick(alert, Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return !model.error.has_value(); }));
    EXPECT_TRUE(shownAlerts().empty());
}

TEST(TopNavigationTest, TheKitTabsInOrderOnlyTheSelectedCheckedAndTheCaptionOnOneLine) {
    FakeShellModel model;
    model.status = ProtectionStatus::attention(std::string(300, 'x'));
    ManagementWindow window(model);
    window.resize(900, 520);
    window.show();
    TopNavigation& strip = window.navigation();
    EXPECT_EQ(strip.objectName().toStdString(), "hushwarden.top-navigation");
    EXPECT_EQ(strip.accessibleName().toStdString(), "Hushwarden sections");
    int previousX = -1;
    for (const AppSection section : allAppSections) {
        kit::NavigationTabButton* tab = strip.tab(section);
        ASSERT_NE(tab, nullptr);
        EXPECT_EQ(tab->objectName().toStdString(), navigationIdentifier(section));
        EXPECT_EQ(tab->text().toStdString(), title(section));
        EXPECT_EQ(tab->size(), QSize(148, 44));
        EXPECT_EQ(tab->cursor().shape(), Qt::PointingHandCursor);
        EXPECT_GT(tab->x(), previousX);
        previousX = tab->x();
        EXPECT_EQ(tab->isChecked(), section == AppSection::warden);
        EXPECT_EQ(tab->isSelected(), section == AppSection::warden);
    }
    QTest::mouseClick(strip.tab(AppSection::terminals), Qt::LeftButton);
    EXPECT_EQ(window.selectedSection(), AppSection::terminals);
    for (const AppSection section : allAppSections) {
        EXPECT_EQ(strip.tab(section)->isChecked(), section == AppSection::terminals);
        EXPECT_EQ(strip.tab(section)->isSelected(), section == AppSection::terminals);
    }
    // The selected pill glides from the old tab to the clicked one and comes to rest on it.
    auto* bar = strip.findChild<kit::NavigationTabBar*>();
    ASSERT_NE(bar, nullptr);
    QTRY_COMPARE(bar->pillRect(), QRectF(strip.tab(AppSection::terminals)->geometry()));
    // A page request moves the selection at once.
    model.requestRoute(ManagementRoute::settings);
    EXPECT_EQ(bar->pillRect(), QRectF(strip.tab(AppSection::settings)->geometry()));

    QLabel& caption = strip.caption();
    EXPECT_EQ(caption.textFormat(), Qt::PlainText);
    EXPECT_FALSE(caption.wordWrap());
    EXPECT_LT(caption.text().size(), 300);
    EXPECT_EQ(caption.toolTip().size(), 300);
}

// A page changed from outside the window (the command line's add, the tray's entries) takes
// the keyboard's place in the section bar with it: the arrows go on from the section shown,
// as they do after a tab chosen by hand. A keyboard that was not in the bar stays out of it.
TEST(TopNavigationTest, APageChangedFromOutsideTakesTheKeyboardsPlaceInTheBar) {
    struct Case {
        const char* name;
        AppSection from;  // the section shown, whose tab has the keyboard
        ManagementRoute route;
        Qt::Key key;
        AppSection after;  // the section the arrow then shows
    };
    const Case cases[] = {
        {"the command line's add, then Right", AppSection::settings, ManagementRoute::addVariable, Qt::Key_Right,
         AppSection::activity},
        {"the tray's Settings… to the last tab, then Left", AppSection::terminals, ManagementRoute::settings,
         Qt::Key_Left, AppSection::terminals},
        {"the tray's activity, then Right", AppSection::settings, ManagementRoute::activity, Qt::Key_Right,
         AppSection::terminals},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeShellModel model;
        ManagementWindow window(model);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        window.selectSection(c.from);
        TopNavigation& strip = window.navigation();
        strip.tab(c.from)->setFocus(Qt::TabFocusReason);
        model.requestRoute(c.route);
        const AppSection shown = window.selectedSection();
        ASSERT_NE(shown, c.from);
        EXPECT_EQ(QApplication::focusWidget(), strip.tab(shown));
        QTest::keyClick(QApplication::focusWidget(), c.key);
        EXPECT_EQ(window.selectedSection(), c.after);
        EXPECT_EQ(QApplication::focusWidget(), strip.tab(c.after));
        EXPECT_TRUE(strip.tab(c.after)->isChecked());
    }

    // The keyboard in a page stays in the pages.
    FakeShellModel model;
    ManagementWindow window(model, [](AppSection section, SectionContext& context) {
        auto page = placeholderPage(section, context);
        new QLineEdit(page.get());
        return page;
    });
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    window.page()->findChild<QLineEdit*>()->setFocus(Qt::TabFocusReason);
    model.requestRoute(ManagementRoute::settings);
    ASSERT_EQ(window.selectedSection(), AppSection::settings);
    for (const AppSection section : allAppSections) EXPECT_FALSE(window.navigation().tab(section)->hasFocus());
}

// Whoever changed the page, the section bar's keyboard place is the tab of the page shown: a
// sheet that opened over another tab hands the keyboard back to the shown one when it closes
// (the command line's add opens its sheet before the page changes), and a control that loses
// the keyboard in the page sends it on to the shown page's tab, never to one last focused.
TEST(TopNavigationTest, TheBarsKeyboardPlaceIsTheShownPagesTab) {
    FakeShellModel model;
    ManagementWindow window(model, [](AppSection section, SectionContext& context) {
        auto page = placeholderPage(section, context);
        auto* install = new QPushButton(QStringLiteral("Install"), page.get());
        install->setObjectName(QStringLiteral("install"));
        return page;
    });
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    TopNavigation& strip = window.navigation();

    // A sheet over the Settings tab; the page changes under it; the sheet goes.
    window.selectSection(AppSection::settings);
    strip.tab(AppSection::settings)->setFocus(Qt::TabFocusReason);
    auto* sheet = new kit::WindowSheet(window, new QLineEdit, QSize(300, 200));
    QApplication::processEvents();
    ASSERT_NE(QApplication::focusWidget(), strip.tab(AppSection::settings));
    model.requestRoute(ManagementRoute::addVariable);
    ASSERT_EQ(window.selectedSection(), AppSection::warden);
    sheet->hide();
    sheet->deleteLater();
    QApplication::processEvents();
    EXPECT_EQ(QApplication::focusWidget(), strip.tab(AppSection::warden));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    EXPECT_EQ(window.selectedSection(), AppSection::activity);
    EXPECT_EQ(QApplication::focusWidget(), strip.tab(AppSection::activity));

    // The keyboard in a page, the page changed by the tray, the focused button hidden (the
    // install done): the keyboard goes to the shown page's tab, not to Activity's.
    model.requestRoute(ManagementRoute::settings);
    auto* install = window.page()->findChild<QPushButton*>(QStringLiteral("install"));
    install->setFocus(Qt::TabFocusReason);
    model.requestRoute(ManagementRoute::approvedTerminals);
    install = window.page()->findChild<QPushButton*>(QStringLiteral("install"));
    install->setFocus(Qt::TabFocusReason);
    install->hide();
    QApplication::processEvents();
    EXPECT_EQ(QApplication::focusWidget(), strip.tab(AppSection::terminals));
    // Tab from the page enters the bar on the shown page's tab too.
    install->show();
    install->setFocus(Qt::TabFocusReason);
    QTest::keyClick(install, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), strip.tab(AppSection::terminals));
}

TEST(ManagementWindowTest, PagesAreBuiltOnceAndKeptWithWhatWasTypedIntoThem) {
    FakeShellModel model;
    std::map<AppSection, int> built;
    ManagementWindow window(model, [&](AppSection section, SectionContext& context) {
        ++built[section];
        auto page = placeholderPage(section, context);
        new QLineEdit(page.get());
        return page;
    });
    window.show();
    QWidget* variables = window.page();
    variables->findChild<QLineEdit*>()->setText(QStringLiteral("half-typed"));
    for (const AppSection section : {AppSection::activity, AppSection::terminals, AppSection::warden,
                                     AppSection::settings, AppSection::activity, AppSection::warden}) {
        window.selectSection(section);
        EXPECT_TRUE(window.page()->isVisible());
    }
    EXPECT_EQ(window.page(), variables);
    EXPECT_EQ(variables->findChild<QLineEdit*>()->text(), QStringLiteral("half-typed"));
    for (const AppSection section : allAppSections) EXPECT_EQ(built[section], 1) << caseName(section);
}

TEST(ManagementWindowTest, AnAddRequestReachesTheVariablesPageAlreadyShown) {
    FakeShellModel model;
    ManagementWindow window(model);
    int asked = 0;
    QObject::connect(&window, &ManagementWindow::addVariableRequested, &window, [&] { ++asked; });
    model.requestRoute(ManagementRoute::variables);
    EXPECT_EQ(asked, 0);
    model.requestRoute(ManagementRoute::addVariable);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(window.requestsAddVariable());
    EXPECT_EQ(window.selectedSection(), AppSection::warden);
}

// A sheet over the window: nothing behind it takes a click, a key or the focus, the tabs
// included; sheets stack; when the last goes, the window takes input again.
TEST(ManagementWindowTest, ASheetBlocksTheWholeWindowUntilItGoes) {
    FakeShellModel model;
    ManagementWindow window(model, [&](AppSection section, SectionContext& context) {
        auto page = placeholderPage(section, context);
        new QLineEdit(page.get());
        return page;
    });
    window.resize(900, 600);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QLineEdit* behind = window.page()->findChild<QLineEdit*>();
    behind->setFocus();

    auto* typed = new QLineEdit;
    QPointer<kit::WindowSheet> sheet = new kit::WindowSheet(*window.page(), typed, QSize(400, 200));
    EXPECT_EQ(sheet->parentWidget(), &window);
    EXPECT_EQ(sheet->geometry(), window.rect());
    const auto inWindow = [&](QWidget* part) { return QRect(part->mapTo(&window, QPoint()), part->size()); };
    EXPECT_EQ(inWindow(typed), QRect(250, 200, 400, 200));  // centred
    // Content that changes its size stays centred. Taller than the window, it scrolls inside
    // it, from room above it to room below it; the window keeps its size and place.
    typed->setFixedSize(500, 300);
    EXPECT_EQ(inWindow(typed), QRect(200, 150, 500, 300));
    const QPoint placed = window.pos();
    typed->setFixedSize(880, 640);
    EXPECT_EQ(window.size(), QSize(900, 600));
    EXPECT_EQ(window.pos(), placed);
    EXPECT_EQ(sheet->geometry(), window.rect());
    EXPECT_EQ(inWindow(typed).top(), kit::WindowSheet::kMargin);
    QScrollBar* down = sheet->scrollArea()->verticalScrollBar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return down->isVisible(); }));
    down->setValue(down->maximum());
    EXPECT_EQ(inWindow(typed).bottom(), window.height() - 1 - kit::WindowSheet::kMargin);
    EXPECT_GE(inWindow(typed).left(), 0);
    EXPECT_LT(inWindow(typed).right(), inWindow(down).left());  // beside the scroll bar, not under it
    EXPECT_EQ(kit::WindowSheet::topSheet(window), sheet.data());
    QTest::keyClicks(typed, QStringLiteral("kept"));
    // A click on another section's tab, and a click where the page's field is, do nothing.
    QTest::mouseClick(window.navigation().tab(AppSection::activity), Qt::LeftButton);
    EXPECT_EQ(window.selectedSection(), AppSection::warden);
    EXPECT_FALSE(window.navigation().isEnabled());
    EXPECT_FALSE(behind->isEnabled());
    // The sheet took the focus, and Tab keeps it inside the sheet.
    EXPECT_EQ(window.focusWidget(), typed);
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(window.focusWidget(), Qt::Key_Tab);
        EXPECT_TRUE(sheet->isAncestorOf(window.focusWidget()));
    }
    EXPECT_EQ(typed->text(), QStringLiteral("kept"));

    // A second sheet blocks the first; it goes and the first takes input again.
    auto* over = new kit::WindowSheet(window, new QLineEdit, QSize(200, 100));
    EXPECT_FALSE(sheet->isEnabled());
    delete over;
    EXPECT_TRUE(sheet->isEnabled());
    EXPECT_FALSE(window.navigation().isEnabled());

    // Escape only asks; the owner closes it.
    QSignalSpy asked(sheet.data(), &kit::WindowSheet::dismissRequested);
    QTest::keyClick(sheet.data(), Qt::Key_Escape);
    EXPECT_EQ(asked.count(), 1);
    ASSERT_FALSE(sheet.isNull());
    delete sheet.data();
    EXPECT_TRUE(window.navigation().isEnabled());
    EXPECT_TRUE(behind->isEnabled());
    EXPECT_EQ(window.focusWidget(), behind);  // the focus returns where it was
    QTest::mouseClick(window.navigation().tab(AppSection::activity), Qt::LeftButton);
    EXPECT_EQ(window.selectedSection(), AppSection::activity);
}

// Keys that reach the window after it went off the screen, as keys typed straight after a
// close do before the desktop moved the keyboard, are dropped: the draft under a sheet keeps
// only what was typed while it showed.
TEST(ManagementWindowTest, KeysArrivingAfterTheWindowWentAreDropped) {
    FakeShellModel model;
    ManagementWindow window(model);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* draft = new QLineEdit;
    new kit::WindowSheet(*window.page(), draft, QSize(400, 200));
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    ASSERT_EQ(window.focusWidget(), draft);
    QWindow* handle = window.windowHandle();
    QTest::keyClick(handle, Qt::Key_N);
    EXPECT_EQ(draft->text(), QStringLiteral("n"));
    window.close();  // with a sheet up: to the tray
    ASSERT_FALSE(window.isVisible());
    for (const Qt::Key key : {Qt::Key_L, Qt::Key_S, Qt::Key_Return}) QTest::keyClick(handle, key);
    EXPECT_EQ(draft->text(), QStringLiteral("n"));
    // Shown again, the window takes keys as before.
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(handle, Qt::Key_O);
    EXPECT_EQ(draft->text(), QStringLiteral("no"));
}

// A sheet goes with the page that opened it, also when the window closes with it open.
TEST(ManagementWindowTest, ASheetGoesWithItsPageWhenTheWindowCloses) {
    FakeShellModel model;
    auto window = std::make_unique<ManagementWindow>(model);
    window->show();
    QPointer<kit::WindowSheet> sheet = new kit::WindowSheet(*window->page(), new QLineEdit, QSize(300, 200));
    QPointer<kit::WindowSheet> hidden = new kit::WindowSheet(*window->page(), new QLineEdit, QSize(300, 200));
    hidden->hide();  // closed by its owner, its deletion still to come
    EXPECT_EQ(kit::WindowSheet::topSheet(*window), sheet.data());
    window->close();
    window.reset();
    EXPECT_TRUE(sheet.isNull());
    EXPECT_TRUE(hidden.isNull());
}

// The window draws the accent canvas behind its pages, in both schemes, and tints its
// strip and pages with the accent made readable on the scheme.
TEST(ManagementWindowTest, TheAccentCanvasShowsBehindThePagesWhichTakeTheReadableAccent) {
    FakeShellModel model;
    for (const kit::Scheme scheme : {kit::Scheme::light, kit::Scheme::dark}) {
        ManagementWindow window(model);
        window.resize(900, 600);
        kit::KitEnvironment env;
        env.scheme = scheme;
        env.accent = QColor(0x2E, 0x9D, 0x4F);
        env.readableAccent = QColor(0x1B, 0x5E, 0x2F);
        kit::setKitEnvironment(&window, env);
        window.show();
        QApplication::processEvents();
        EXPECT_EQ(kit::kitEnvironment(window.page()).accent, env.readableAccent);
        EXPECT_EQ(kit::kitEnvironment(&window.navigation()).accent, env.readableAccent);

        QImage canvas(window.size(), QImage::Format_ARGB32_Premultiplied);
        {
            QPainter painter(&canvas);
            kit::paintCanvas(painter, QRectF(canvas.rect()), env, env.accent);
        }
        const QImage shown = window.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        const QPoint blank(window.width() - 30, window.height() - 30);  // page area with nothing on it
        EXPECT_EQ(shown.pixel(blank), canvas.pixel(blank));
    }
}

// A part the owner disabled stays disabled after a sheet came and went.
TEST(ManagementWindowTest, ASheetEnablesAgainOnlyWhatItDisabled) {
    FakeShellModel model;
    ManagementWindow window(model);
    window.show();
    auto* ownersChoice = new QWidget(&window);
    ownersChoice->setEnabled(false);
    delete new kit::WindowSheet(window, new QWidget, QSize(100, 100));
    EXPECT_FALSE(ownersChoice->isEnabled());
    EXPECT_TRUE(window.navigation().isEnabled());
}

// ---- The tray ----

QAction* action(QMenu& menu, const char* name) {
    for (QAction* item : menu.actions()) {
        if (item->objectName() == QLatin1String(name)) return item;
    }
    return nullptr;
}

TEST(MenuBarTest, MenuFollowsTheModelAndEntriesPostFreshRequests) {
    FakeShellModel model;
    model.editable = false;
    int quits = 0;
    MenuBarContent content(model, [&] { ++quits; });
    QMenu& menu = content.menu();
    ASSERT_NE(action(menu, "hushwarden.menu.status"), nullptr);
    EXPECT_EQ(action(menu, "hushwarden.menu.status")->text().toStdString(), "Ready for approved local shells");
    EXPECT_FALSE(action(menu, "hushwarden.menu.add-variable")->isEnabled());
    EXPECT_EQ(action(menu, "hushwarden.menu.retry-local-agent"), nullptr);
    EXPECT_EQ(action(menu, "hushwarden.menu.quit")->shortcut(), QKeySequence(QKeySequence::Quit));

    model.editable = true;
    model.agentFailed = true;
    model.notice = ExpirationNotice{"R&D_KEY expires today", "clock.badge.exclamationmark"};
    model.setStatus(ProtectionStatus::attention("Secure key storage unavailable"));
    EXPECT_TRUE(action(menu, "hushwarden.menu.add-variable")->isEnabled());
    ASSERT_NE(action(menu, "hushwarden.menu.retry-local-agent"), nullptr);
    // A "&" of a variable's name stays a character, not a mnemonic.
    EXPECT_EQ(action(menu, "hushwarden.menu.expiration-notice")->text().toStdString(), "R&&D_KEY expires today");

    action(menu, "hushwarden.menu.activity")->trigger();
    action(menu, "hushwarden.menu.activity")->trigger();
    ASSERT_EQ(model.requestedRoutes.size(), 2u);
    EXPECT_EQ(model.requestedRoutes[1], ManagementRoute::activity);
    action(menu, "hushwarden.menu.retry-local-agent")->trigger();
    EXPECT_EQ(model.startLocalAgentCalls, 1);
    action(menu, "hushwarden.menu.settings")->trigger();
    EXPECT_EQ(model.requestedRoutes.back(), ManagementRoute::settings);
    action(menu, "hushwarden.menu.zsh-integration")->trigger();
    EXPECT_EQ(model.requestedRoutes.back(), ManagementRoute::shellIntegration);
    action(menu, "hushwarden.menu.quit")->trigger();
    EXPECT_EQ(quits, 1);
}

// By keyboard the menu's first Down lands on the first entry that acts, and the arrows never
// stop on the status line, which stays as readable as an entry that acts.
TEST(MenuBarTest, TheArrowsPassOverTheStatusLine) {
    FakeShellModel model;
    MenuBarContent content(model, [] {});
    QMenu& menu = content.menu();
    ASSERT_TRUE(action(menu, "hushwarden.menu.status")->isEnabled());
    menu.popup(QPoint(40, 40));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
    const auto active = [&] { return menu.activeAction() ? menu.activeAction()->objectName().toStdString() : ""; };
    QTest::keyClick(&menu, Qt::Key_Down);
    EXPECT_EQ(active(), "hushwarden.menu.manage-variables");
    QTest::keyClick(&menu, Qt::Key_Up);  // round to the bottom
    EXPECT_EQ(active(), "hushwarden.menu.quit");
    QTest::keyClick(&menu, Qt::Key_Down);  // and round to the top again
    EXPECT_EQ(active(), "hushwarden.menu.manage-variables");
    // With a notice that acts above the entries, the first Down lands on it.
    model.notice = ExpirationNotice{"DB_URL expires today", "clock.badge.exclamationmark"};
    menu.hide();
    content.rebuild();
    menu.popup(QPoint(40, 40));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
    QTest::keyClick(&menu, Qt::Key_Down);
    EXPECT_EQ(active(), "hushwarden.menu.expiration-notice");
    menu.hide();
}

TEST(MenuBarTest, TheLabelOpensTheWindowForEveryRequestBeforeTheWindowAcknowledgesIt) {
    FakeShellModel model;
    MenuBarContent content(model, {});
    std::unique_ptr<ManagementWindow> window;
    int opened = 0;
    MenuBarStatusLabel label(model, content, [&] {
        ++opened;
        if (!window) window = std::make_unique<ManagementWindow>(model);
    });
    EXPECT_EQ(label.trayIcon().toolTip().toStdString(), "Hushwarden \u2014 Ready for approved local shells");
    model.requestRoute(ManagementRoute::activity);
    EXPECT_EQ(opened, 1);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->selectedSection(), AppSection::activity);
    EXPECT_FALSE(model.request.has_value());
    model.requestRoute(ManagementRoute::approvedTerminals);
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(window->selectedSection(), AppSection::terminals);
    model.setStatus(ProtectionStatus::developmentPreview());
    EXPECT_EQ(label.trayIcon().toolTip().toStdString(), "Hushwarden \u2014 Development preview \u2014 protection is off");
}

// The tray is given a new icon only when the kind of status asks for another picture; a
// new message of the same kind changes the tooltip alone.
TEST(MenuBarTest, TheTrayIconIsRemadeOnlyForAnotherKindOfStatus) {
    FakeShellModel model;
    MenuBarContent content(model, {});
    MenuBarStatusLabel label(model, content, [] {});
    const auto shown = [&] { return label.trayIcon().icon().cacheKey(); };
    const qint64 padlock = shown();
    model.setStatus(ProtectionStatus::notice("Local agent is starting"));
    EXPECT_EQ(shown(), padlock);
    model.setStatus(ProtectionStatus::attention("Secure key storage unavailable"));
    const qint64 attention = shown();
    EXPECT_NE(attention, padlock);
    model.setStatus(ProtectionStatus::attention("Local agent stopped"));
    EXPECT_EQ(shown(), attention);
    EXPECT_EQ(label.trayIcon().toolTip().toStdString(), "Hushwarden \u2014 Local agent stopped");
    model.setStatus(ProtectionStatus::developmentPreview());
    EXPECT_NE(shown(), attention);
    model.setStatus(ProtectionStatus::ready());
    EXPECT_FALSE(label.trayIcon().icon().isNull());
    EXPECT_NE(shown(), attention);
}

TEST(PadlockTest, DrawnCentredWithTransparentHoles) {
    const QImage image = padlockImage(160, Qt::black);
    // The slot in the body and the inside of the shackle stay transparent.
    EXPECT_EQ(qAlpha(image.pixel(80, 107)), 0);
    EXPECT_EQ(qAlpha(image.pixel(80, 45)), 0);
    EXPECT_GT(qAlpha(image.pixel(80, 140)), 200);
    // Uniform scale: the tighter axis (height, 14 units of the 16) fills the target minus
    // the 0.5-unit inset; the shape is centred across.
    int top = -1, bottom = -1, left = 160, right = -1;
    for (int y = 0; y < 160; ++y) {
        for (int x = 0; x < 160; ++x) {
            if (qAlpha(image.pixel(x, y)) < 128) continue;
            if (top < 0) top = y;
            bottom = y;
            left = std::min(left, x);
            right = std::max(right, x);
        }
    }
    EXPECT_NEAR(top, 5, 1);
    EXPECT_NEAR(bottom, 154, 1);
    EXPECT_NEAR(left + right, 159, 2);
}

double luminance(const QColor& c) {
    const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The tray does not say what colour its panel is: the icons must stand out on a light, a grey
// and a dark one alike. On each, a good share of the icon's pixels (its fill or its outline)
// contrasts with the panel at least 3:1, the least for graphics to read.
TEST(PadlockTest, TrayIconsStandOutOnLightGreyAndDarkPanels) {
    const std::pair<const char*, QIcon> icons[] = {{"padlock", trayPadlockIcon()},
                                                   {"warning", traySymbolIcon("exclamationmark.shield.fill")},
                                                   {"preview", traySymbolIcon("hammer.circle")}};
    const std::pair<const char*, QColor> panels[] = {
        {"light", QColor(0xF6, 0xF6, 0xF6)}, {"grey", QColor(0x8A, 0x8A, 0x8A)}, {"dark", QColor(0x20, 0x20, 0x24)}};
    QImage sheet(3 * 40, 3 * 40, QImage::Format_ARGB32);
    int column = 0;
    for (const auto& [iconName, icon] : icons) {
        int row = 0;
        for (const auto& [panelName, panel] : panels) {
            SCOPED_TRACE(std::string(iconName) + " on " + panelName);
            QImage image(22, 22, QImage::Format_ARGB32);
            image.fill(panel);
            {
                QPainter painter(&image);
                painter.drawPixmap(0, 0, icon.pixmap(22, 22));
            }
            int drawn = 0, standing = 0;
            for (int y = 0; y < 22; ++y) {
                for (int x = 0; x < 22; ++x) {
                    const QColor pixel = image.pixelColor(x, y);
                    if (pixel == panel) continue;
                    ++drawn;
                    if (contrast(pixel, panel) >= 3) ++standing;
                }
            }
            EXPECT_GT(drawn, 40);
            EXPECT_GE(standing, drawn / 3);
            QPainter painter(&sheet);
            painter.fillRect(column * 40, row * 40, 40, 40, panel);
            painter.drawImage(column * 40 + 9, row * 40 + 9, image.copy(0, 0, 22, 22));
            ++row;
        }
        ++column;
    }
    saveScreenshot(QPixmap::fromImage(sheet), "tray-icons");
}

// The application's icon is drawn at whatever size a desktop or a page asks for: at each, the
// tile's corners stay clear, the padlock is white on the accent tile and reads against it, and
// the slot in the padlock shows the tile through.
TEST(PadlockTest, TheApplicationIconIsAWhitePadlockThatReadsOnItsTileAtEverySize) {
    const QIcon icon = applicationIcon();
    ASSERT_FALSE(icon.isNull());
    QImage sheet(16 + 32 + 58 + 128 + 50, 128, QImage::Format_ARGB32);
    sheet.fill(Qt::transparent);
    int left = 0;
    for (const int size : {16, 32, 58, 128}) {
        SCOPED_TRACE(size);
        const QImage image = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), QSize(size, size));
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
        EXPECT_EQ(qAlpha(image.pixel(size - 1, size - 1)), 0);
        const QColor tile = image.pixelColor(size / 2, size / 10);
        EXPECT_EQ(tile.alpha(), 255);
        // The body's centre row, beside the slot (padlock units 2.5 and 7.25 of 16, inside
        // the 60 % of the tile the glyph takes).
        const auto at = [&](double ux, double uy) {
            return image.pixelColor(static_cast<int>(size * (0.2 + 0.6 * ux / 16)), static_cast<int>(size * (0.2 + 0.6 * uy / 16)));
        };
        const QColor body = at(2.5, 13.5);
        EXPECT_GT(body.lightnessF(), 0.9) << body.name().toStdString();
        EXPECT_GE(contrast(body, tile), 3.0);
        if (size >= 58) {
            EXPECT_LT(at(7, 10.75).lightnessF(), 0.8);  // the slot
        }
        QPainter(&sheet).drawImage(left, 0, image);
        left += size + 10;
    }
    saveScreenshot(QPixmap::fromImage(sheet), "application-icon");
}

// The most opaque colour a pixmap draws.
QColor inkOf(const QPixmap& pixmap) {
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    QColor ink;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (!ink.isValid() || pixel.alpha() > ink.alpha()) ink = pixel;
        }
    }
    ink.setAlpha(255);
    return ink;
}

// The menu's symbols are drawn when shown, in the scheme in force then: text-coloured at rest,
// white on the accent of the selected entry, orange for a warning.
TEST(MenuBarTest, MenuSymbolsFollowTheSchemeAndTheSelection) {
    const QIcon key = symbolIcon("key.fill");
    ASSERT_FALSE(key.isNull());
    for (const kit::Scheme scheme : {kit::Scheme::light, kit::Scheme::dark}) {
        kit::KitEnvironment environment;
        environment.scheme = scheme;
        kit::applyKitAppearance(environment);
        EXPECT_EQ(inkOf(key.pixmap(16, QIcon::Normal)), kit::SystemColors::primaryText(environment));
        EXPECT_EQ(inkOf(key.pixmap(16, QIcon::Selected)), kit::white());
        EXPECT_EQ(inkOf(symbolIcon("exclamationmark.triangle.fill").pixmap(16)),
                  kit::SystemColors::orange(environment));
    }
    kit::applyKitAppearance({});
}

// ---- Start-up ----

struct DelegateWorld {
    FakeShellModel model;
    std::vector<ApplicationRunningCopyPreflight> preflights;
    std::vector<ApplicationInstanceLockAttempt> locks;
    int quits = 0;
    int focuses = 0;
    int acquired = 0;
    int modelStartsWhenAcquired = -1;
    bool tray = false;
    bool reopenSettings = false;
    std::function<void(std::function<void()>)> showRunningCopy;
    std::function<std::string(ApplicationStartupFailure)> detail;
    std::function<bool()> lockStillHeld;
    std::function<RunningProgram()> runningProgram;
    int preflightsAsked = 0;

    // With makeModel, the delegate starts without a model and asks for it.
    std::unique_ptr<HushwardenApplicationDelegate> make(LaunchArguments arguments = {},
                                                        std::function<ShellModel*()> makeModel = nullptr) {
        HushwardenApplicationDelegate::Environment environment;
        environment.runningCopyPreflight = [this] {
            ++preflightsAsked;
            auto next = preflights.front();
            if (preflights.size() > 1) preflights.erase(preflights.begin());
            return next;
        };
        environment.tryAcquireInstanceLock = [this] {
            auto next = locks.front();
            if (locks.size() > 1) locks.erase(locks.begin());
            return next;
        };
        environment.quit = [this] { ++quits; };
        environment.isTrayAvailable = [this] { return tray; };
        environment.focusManagementWindow = [this] { ++focuses; };
        environment.consumeReopenSettings = [this] { return std::exchange(reopenSettings, false); };
        environment.showRunningCopy = showRunningCopy;
        environment.startupFailureDetail = detail;
        environment.lockStillHeld = lockStillHeld;
        environment.runningProgram = runningProgram;
        environment.didAcquireInstance = [this] {
            ++acquired;
            modelStartsWhenAcquired = model.startCalls;
        };
        const bool withModel = !makeModel;
        environment.makeModel = std::move(makeModel);
        auto delegate = std::make_unique<HushwardenApplicationDelegate>(std::move(environment), arguments);
        if (withModel) delegate->setModel(&model);
        return delegate;
    }
};

// Hushwarden started again from the menu while it runs: the alert says where it is, not to quit
// the copy that serves the terminals.
TEST(ApplicationDelegateTest, ASecondStartOfTheSameProgramSaysWhereHushwardenIs) {
    DelegateWorld world;
    world.model.allowed = false;
    world.preflights = {ApplicationRunningCopyPreflight::earlierCopy};
    world.locks = {ApplicationInstanceLockAttempt::alreadyRunning};
    int asked = 0;
    world.runningProgram = [&asked] {
        ++asked;
        return RunningProgram::same;
    };
    auto delegate = world.make();
    delegate->setStartupFailure(ApplicationStartupFailure::alreadyRunning);
    delegate->applicationDidFinishLaunching();
    QMessageBox* alert = delegate->startupAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text().toStdString(), "Another Hushwarden copy is already running");
    EXPECT_EQ(alert->informativeText().toStdString(),
              "Hushwarden is already running and goes on serving your terminals: use its window, brought up behind "
              "this alert. This copy is not needed and did not open protected storage.");
    EXPECT_EQ(alert->buttons()[0]->text().toStdString(), "Quit This Copy");
    EXPECT_EQ(asked, 1);
    delegate->applicationWillTerminate();
}

TEST(ApplicationDelegateTest, AWaitingCopyTakesOverWhenTheFirstQuits) {
    DelegateWorld world;
    world.model.allowed = false;
    world.preflights = {ApplicationRunningCopyPreflight::earlierCopy, ApplicationRunningCopyPreflight::earlierCopy,
                        ApplicationRunningCopyPreflight::proceed};
    world.locks = {ApplicationInstanceLockAttempt::acquired};
    auto delegate = world.make();
    delegate->setStartupFailure(ApplicationStartupFailure::alreadyRunning);
    delegate->applicationDidFinishLaunching();
    QMessageBox* alert = delegate->startupAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text().toStdString(), "Another Hushwarden copy is already running");
    EXPECT_EQ(alert->informativeText().toStdString(),
              "Quit the running copy before opening this version. This copy did not open protected storage.");
    ASSERT_EQ(alert->buttons().size(), 1);
    // The button ends this copy, not the running one the message asks to quit.
    EXPECT_EQ(alert->buttons()[0]->text().toStdString(), "Quit This Copy");
    EXPECT_TRUE(delegate->isRetrying());
    EXPECT_EQ(world.acquired, 0);

    // The retries run on the alert's timer, without a nested event loop.
    EXPECT_TRUE(waitUntil([&] { return delegate->hasContinuedLaunch(); }, 4000));
    EXPECT_FALSE(delegate->isRetrying());
    EXPECT_EQ(delegate->startupAlert(), nullptr);
    EXPECT_FALSE(delegate->startupFailure().has_value());
    EXPECT_TRUE(world.model.allowed);
    EXPECT_EQ(world.model.startCalls, 1);
    EXPECT_EQ(world.model.startLocalAgentCalls, 1);
    EXPECT_EQ(world.acquired, 1);
    EXPECT_EQ(world.modelStartsWhenAcquired, 0) << "the bus name is taken before protected storage is opened";
    EXPECT_EQ(world.quits, 0);
    EXPECT_EQ(world.model.requestedRoutes, std::vector<ManagementRoute>{ManagementRoute::variables});
    EXPECT_EQ(world.focuses, 1);
    delegate->applicationWillTerminate();
    EXPECT_EQ(world.model.stopLocalAgentCalls, 1);
}

// A copy that waited for another has no model (it could not even make the folder of its
// stores): it gets one once a retry took the lock, after the bus name, and goes on with it.
TEST(ApplicationDelegateTest, AWaitingCopyMakesItsModelOnceItHoldsTheLock) {
    DelegateWorld world;
    world.preflights = {ApplicationRunningCopyPreflight::earlierCopy, ApplicationRunningCopyPreflight::proceed};
    world.locks = {ApplicationInstanceLockAttempt::acquired};
    int made = 0;
    int acquiredWhenMade = -1;
    auto delegate = world.make({}, [&]() -> ShellModel* {
        ++made;
        acquiredWhenMade = world.acquired;
        return &world.model;
    });
    delegate->setStartupFailure(ApplicationStartupFailure::alreadyRunning);
    delegate->applicationDidFinishLaunching();
    ASSERT_NE(delegate->startupAlert(), nullptr);
    EXPECT_EQ(made, 0) << "no model while the copy waits";

    EXPECT_TRUE(waitUntil([&] { return delegate->hasContinuedLaunch(); }, 4000));
    EXPECT_EQ(made, 1);
    EXPECT_EQ(acquiredWhenMade, 1) << "the bus name is taken before the model opens protected storage";
    EXPECT_EQ(world.model.startLocalAgentCalls, 1);
    EXPECT_EQ(world.model.requestedRoutes, std::vector<ManagementRoute>{ManagementRoute::variables});
    delegate->applicationWillTerminate();
    EXPECT_EQ(world.model.stopLocalAgentCalls, 1);
}

TEST(ApplicationDelegateTest, ARetryThatFindsAnUnsafeStateShowsTheSecondAlertThenQuits) {
    DelegateWorld world;
    world.preflights = {ApplicationRunningCopyPreflight::proceed};
    // The second attempt would succeed: only a retry that still runs could take it.
    world.locks = {ApplicationInstanceLockAttempt::unsafeState, ApplicationInstanceLockAttempt::acquired};
    auto delegate = world.make();
    delegate->setStartupFailure(ApplicationStartupFailure::alreadyRunning);
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] {
        return delegate->startupAlert() != nullptr &&
               delegate->startupAlert()->text().toStdString() == "Hushwarden could not start safely";
    }));
    EXPECT_FALSE(delegate->isRetrying());
    EXPECT_EQ(world.quits, 0);
    // A retry that comes after all (the end of the first copy starts one) neither takes
    // the lock nor closes this alert, which would quit unseen.
    delegate->retryInstanceLockAcquisition();
    ASSERT_NE(delegate->startupAlert(), nullptr);
    EXPECT_TRUE(delegate->startupAlert()->isVisible());
    EXPECT_EQ(delegate->startupFailure(), ApplicationStartupFailure::unsafeInstanceLock);
    EXPECT_EQ(world.quits, 0);
    EXPECT_EQ(world.acquired, 0);
    delegate->startupAlert()->buttons()[0]->click();
    EXPECT_TRUE(waitUntil([&] { return world.quits == 1; }));
    EXPECT_FALSE(delegate->hasContinuedLaunch());
    EXPECT_EQ(world.model.startLocalAgentCalls, 0);
    delegate->applicationWillTerminate();
    EXPECT_EQ(world.model.stopLocalAgentCalls, 0);
}

TEST(ApplicationDelegateTest, QuitOnTheWaitingAlertQuitsAndAnUnsafeStartNeverRetries) {
    DelegateWorld world;
    world.preflights = {ApplicationRunningCopyPreflight::earlierCopy};
    auto waiting = world.make();
    waiting->setStartupFailure(ApplicationStartupFailure::alreadyRunning);
    waiting->applicationDidFinishLaunching();
    ASSERT_NE(waiting->startupAlert(), nullptr);
    waiting->startupAlert()->buttons()[0]->click();
    EXPECT_TRUE(waitUntil([&] { return world.quits == 1; }));
    EXPECT_EQ(world.model.startCalls, 0);

    auto unsafe = world.make();
    unsafe->setStartupFailure(ApplicationStartupFailure::unsafeInstanceLock);
    unsafe->applicationDidFinishLaunching();
    EXPECT_FALSE(unsafe->isRetrying());
    ASSERT_NE(unsafe->startupAlert(), nullptr);
    EXPECT_EQ(unsafe->startupAlert()->buttons()[0]->text().toStdString(), "Quit Hushwarden");
    EXPECT_FALSE(unsafe->applicationShouldHandleReopen());
    unsafe->startupAlert()->reject();  // closed by any means
    EXPECT_TRUE(waitUntil([&] { return world.quits == 2; }));
}

// The running copy shows its window first and says when it is on the screen; only then does the
// alert open, over it, and take the keyboard, which nothing takes back afterwards.
TEST(ApplicationDelegateTest, TheWaitingAlertOpensOnceTheRunningCopysWindowIsShown) {
    DelegateWorld world;
    world.preflights = {ApplicationRunningCopyPreflight::earlierCopy};
    std::function<void()> shown;
    world.showRunningCopy = [&](std::function<void()> answer) { shown = std::move(answer); };
    auto delegate = world.make();
    delegate->setStartupFailure(ApplicationStartupFailure::alreadyRunning);
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(delegate->startupAlert(), nullptr) << "the alert opened before the running copy's window";
    ASSERT_TRUE(shown);
    shown();
    ASSERT_NE(delegate->startupAlert(), nullptr);
    EXPECT_TRUE(delegate->startupAlert()->isVisible());
    delegate->startupAlert()->buttons()[0]->click();
    EXPECT_TRUE(waitUntil([&] { return world.quits == 1; }));
}

// A program that is not Hushwarden holds the lock: the alert says so, with the file and the
// program, asks no running copy to show itself, and the copy takes over once the lock is free.
TEST(ApplicationDelegateTest, AProgramHoldingTheLockIsNamedAndTheCopyTakesOverWhenItLetsGo) {
    DelegateWorld world;
    world.model.allowed = false;
    world.preflights = {ApplicationRunningCopyPreflight::proceed};
    world.locks = {ApplicationInstanceLockAttempt::alreadyRunning, ApplicationInstanceLockAttempt::alreadyRunning,
                   ApplicationInstanceLockAttempt::acquired};
    int runningCopyAsked = 0;
    world.showRunningCopy = [&](std::function<void()> shown) {
        ++runningCopyAsked;
        shown();
    };
    const std::vector<ApplicationInstanceLockHolder> holders{{.pid = 4242, .name = "flock", .startTimeTicks = 1}};
    world.detail = [&](ApplicationStartupFailure failure) {
        return failure == ApplicationStartupFailure::lockHeldByOtherProgram
                   ? ApplicationInstanceLockText::heldByOtherProgram("~/.local/share/Hushwarden/.application-instance.lock",
                                                                     holders, modelSentence)
                   : std::string();
    };
    auto delegate = world.make();
    delegate->setStartupFailure(ApplicationStartupFailure::lockHeldByOtherProgram);
    delegate->applicationDidFinishLaunching();
    QMessageBox* alert = delegate->startupAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(runningCopyAsked, 0) << "there is no running copy to show";
    EXPECT_EQ(alert->text().toStdString(), "Another program holds Hushwarden's lock file");
    EXPECT_EQ(alert->informativeText().toStdString(),
              "This copy waits and opens by itself as soon as the file is free. It did not open protected storage.\n\n"
              "~/.local/share/Hushwarden/.application-instance.lock is held by flock (pid 4242). Quit that program to "
              "let Hushwarden start.");
    ASSERT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(alert->buttons()[0]->text().toStdString(), "Quit Hushwarden");
    EXPECT_TRUE(delegate->isRetrying());
    for (const kit::Scheme scheme : {kit::Scheme::light, kit::Scheme::dark}) {
        kit::KitEnvironment environment;
        environment.scheme = scheme;
        kit::applyKitAppearance(environment);
        saveScreenshot(alert->grab(),
                       std::string("startup-alert-lock-held-") + (scheme == kit::Scheme::dark ? "dark" : "light"));
    }

    EXPECT_TRUE(waitUntil([&] { return delegate->hasContinuedLaunch(); }, 4000));
    EXPECT_FALSE(delegate->startupFailure().has_value());
    EXPECT_EQ(world.model.startCalls, 1);
    EXPECT_EQ(world.quits, 0);
    delegate->applicationWillTerminate();
}

// The programs that hold the lock change while the copy waits: `flock FILE sleep` holds it in
// both, and once flock is killed only its command does. The alert, rewritten at a retry, names
// those that hold it now, and stays the same alert.
TEST(ApplicationDelegateTest, TheWaitingAlertNamesTheProgramsThatHoldTheLockNow) {
    DelegateWorld world;
    world.preflights = {ApplicationRunningCopyPreflight::proceed};
    world.locks = {ApplicationInstanceLockAttempt::alreadyRunning};
    std::vector<ApplicationInstanceLockHolder> holders{{.pid = 4242, .name = "flock", .startTimeTicks = 1},
                                                       {.pid = 4243, .name = "sleep", .startTimeTicks = 2}};
    const std::string lockFile = "~/.local/share/Hushwarden/.application-instance.lock";
    world.detail = [&](ApplicationStartupFailure failure) {
        return failure == ApplicationStartupFailure::lockHeldByOtherProgram
                   ? ApplicationInstanceLockText::heldByOtherProgram(lockFile, holders, modelSentence)
                   : std::string();
    };
    bool stillHeld = true;
    world.lockStillHeld = [&] { return stillHeld; };
    auto delegate = world.make();
    delegate->setStartupFailure(ApplicationStartupFailure::lockHeldByOtherProgram);
    delegate->applicationDidFinishLaunching();
    QPointer<QMessageBox> alert = delegate->startupAlert();
    ASSERT_NE(alert, nullptr);
    const std::string waits =
        "This copy waits and opens by itself as soon as the file is free. It did not open protected storage.\n\n";
    EXPECT_EQ(alert->informativeText().toStdString(),
              waits + lockFile +
                  " is held by flock (pid 4242), sleep (pid 4243). Quit those programs to let Hushwarden start.");

    holders.erase(holders.begin());  // flock killed; its command keeps the lock
    const std::string after = waits + lockFile + " is held by sleep (pid 4243). Quit that program to let Hushwarden start.";
    EXPECT_TRUE(waitUntil([&] { return alert && alert->informativeText().toStdString() == after; }, 4000))
        << (alert ? alert->informativeText().toStdString() : "the alert closed");
    // While the lock is still held, no retry looks for an earlier copy among all processes;
    // once it is let go, the next one does.
    EXPECT_EQ(world.preflightsAsked, 0);
    stillHeld = false;
    EXPECT_TRUE(waitUntil([&] { return world.preflightsAsked > 0; }, 4000));
    EXPECT_EQ(delegate->startupAlert(), alert.data());
    EXPECT_TRUE(delegate->isRetrying());
    EXPECT_EQ(world.quits, 0);
    delegate->applicationWillTerminate();
}

// The unsafe-lock alert opens with its button, which Return answers; Tab reaches the detail,
// which the keys that select to its end and Ctrl+C copy whole. Pictures in both schemes with
// the detail focused.
TEST(ApplicationDelegateTest, TheUnsafeAlertsDetailIsReachedAndCopiedByKeyboard) {
    for (const kit::Scheme scheme : {kit::Scheme::light, kit::Scheme::dark}) {
        kit::KitEnvironment environment;
        environment.scheme = scheme;
        kit::applyKitAppearance(environment);
        DelegateWorld world;
        world.detail = [&](ApplicationStartupFailure failure) {
            return failure == ApplicationStartupFailure::unsafeInstanceLock
                       ? DataFolderText::openToOthers(
                             std::vector<DataFolderText::ShownFolder>{{"~/.local/share/Hushwarden", 0777}},
                             modelSentence, DataFolderText::Then::start)
                       : std::string();
        };
        auto delegate = world.make();
        delegate->setStartupFailure(ApplicationStartupFailure::unsafeInstanceLock);
        delegate->applicationDidFinishLaunching();
        QMessageBox* alert = delegate->startupAlert();
        ASSERT_NE(alert, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowActive(alert));
        auto* label = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
        ASSERT_NE(label, nullptr);
        QAbstractButton* button = alert->buttons().value(0);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(QApplication::focusWidget(), button) << "the alert opens with its button";
        for (int i = 0; i < 4 && QApplication::focusWidget() != label; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        ASSERT_EQ(QApplication::focusWidget(), label) << "Tab does not reach the detail";
        QApplication::clipboard()->clear();
        QTest::keyClick(label, Qt::Key_Home, Qt::ControlModifier);
        QTest::keyClick(label, Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier);
        QTest::keyClick(label, Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(QApplication::clipboard()->text().toStdString(), label->text().toStdString());
        EXPECT_NE(label->text().indexOf(QStringLiteral("chmod 700")), -1);
        saveScreenshot(alert->grab(), std::string("startup-alert-unsafe-detail-focused-") +
                                          (scheme == kit::Scheme::dark ? "dark" : "light"));
        for (int i = 0; i < 4 && QApplication::focusWidget() != button; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        ASSERT_EQ(QApplication::focusWidget(), button);
        QTest::keyClick(button, Qt::Key_Return);
        EXPECT_TRUE(waitUntil([&] { return world.quits == 1; }));
    }
}

// The unsafe-lock alert keeps its message and adds, below it, the folder, its mode and the
// command, as plain text a person can select and copy, by mouse or keyboard; Return still
// answers the alert's one button. Pictures in both schemes.
TEST(ApplicationDelegateTest, TheUnsafeAlertNamesTheFolderAndTheCommandAsSelectableText) {
    for (const kit::Scheme scheme : {kit::Scheme::light, kit::Scheme::dark}) {
        kit::KitEnvironment environment;
        environment.scheme = scheme;
        kit::applyKitAppearance(environment);
        DelegateWorld world;
        const std::string folder = "~/.local/share/Hushwarden";
        world.detail = [&](ApplicationStartupFailure failure) {
            return failure == ApplicationStartupFailure::unsafeInstanceLock
                       ? DataFolderText::openToOthers(std::vector<DataFolderText::ShownFolder>{{folder, 0777}},
                                                      modelSentence, DataFolderText::Then::start)
                       : std::string();
        };
        auto delegate = world.make();
        delegate->setStartupFailure(ApplicationStartupFailure::unsafeInstanceLock);
        delegate->applicationDidFinishLaunching();
        QMessageBox* alert = delegate->startupAlert();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->text().toStdString(), "Hushwarden could not start safely");
        // The cause and its command come first; what it stopped follows.
        const std::string shown =
            "The permissions of Hushwarden's data folder ~/.local/share/Hushwarden are unsafe: other accounts can "
            "add, remove or rename what is in it. Run chmod 700 ~/.local/share/Hushwarden, then open Hushwarden "
            "again.\n\nUntil then Hushwarden cannot safely confirm it is the only running copy, so this copy did not "
            "open protected storage.";
        EXPECT_EQ(alert->informativeText().toStdString(), shown);
        auto* label = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
        ASSERT_NE(label, nullptr);
        EXPECT_TRUE(label->isVisible());
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_TRUE(label->textInteractionFlags().testFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard));
        const std::string suffix = scheme == kit::Scheme::dark ? "dark" : "light";
        saveScreenshot(alert->grab(), "startup-alert-unsafe-folder-" + suffix);
        label->setSelection(0, static_cast<int>(label->text().size()));
        EXPECT_EQ(label->selectedText().replace(QChar::ParagraphSeparator, QLatin1Char('\n')).toStdString(), shown);
        QTest::keyClick(alert, Qt::Key_Return);
        EXPECT_TRUE(waitUntil([&] { return world.quits == 1; }));
    }
}

TEST(ApplicationDelegateTest, QuietStartsReopenAndNotifications) {
    struct Case {
        const char* name;
        LaunchArguments arguments;
        bool tray;
        bool onboarding;
        std::vector<ManagementRoute> routes;
        int focuses;
    };
    LaunchArguments login;
    login.launchedAtLogin = true;
    LaunchArguments background;
    background.background = true;
    const Case cases[] = {
        {"login item with a tray", login, true, false, {}, 0},
        {"background with a tray", background, true, false, {}, 0},
        {"login item without a tray", login, false, false, {ManagementRoute::variables}, 1},
        {"login item with onboarding due", login, true, true, {ManagementRoute::variables}, 1},
        {"normal", LaunchArguments{}, true, false, {ManagementRoute::variables}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DelegateWorld world;
        world.tray = c.tray;
        world.model.onboarding = c.onboarding;
        auto delegate = world.make(c.arguments);
        delegate->applicationDidFinishLaunching();
        EXPECT_EQ(world.model.requestedRoutes, c.routes);
        EXPECT_EQ(world.focuses, c.focuses);
        EXPECT_EQ(world.model.startLocalAgentCalls, 1);
    }

    DelegateWorld world;
    world.reopenSettings = true;
    auto delegate = world.make();
    delegate->applicationDidFinishLaunching();
    // The relocation flag opens settings once; the launch adds no second request over it.
    EXPECT_EQ(world.model.requestedRoutes, std::vector<ManagementRoute>{ManagementRoute::settings});
    world.model.request.reset();
    EXPECT_TRUE(delegate->applicationShouldHandleReopen());
    EXPECT_EQ(world.model.requestedRoutes.back(), ManagementRoute::variables);
    delegate->notificationActivated("com.hushwarden.Hushwarden.release.while-unlocked.1");
    EXPECT_EQ(world.model.requestedRoutes.back(), ManagementRoute::activity);
    delegate->notificationActivated("com.hushwarden.Hushwarden.expiration.1");
    EXPECT_EQ(world.model.requestedRoutes.back(), ManagementRoute::variables);
}

// After a move to ~/Applications the relocation flag opens Settings, also where the request is
// answered before it returns (the tray opens the window at the request and the window takes the
// route at once, as in the application): nothing asks for the Warden page over it.
TEST(ApplicationDelegateTest, TheRelocationFlagOpensSettingsHoweverSoonTheWindowTakesIt) {
    for (const bool answeredAtOnce : {false, true}) {
        SCOPED_TRACE(answeredAtOnce ? "answered at once" : "answered later");
        DelegateWorld world;
        world.tray = true;
        world.reopenSettings = true;
        QObject answering;
        if (answeredAtOnce) {
            QObject::connect(&world.model, &ShellModel::managementRouteRequestChanged, &answering, [&world] {
                if (const auto request = world.model.request) world.model.acknowledgeManagementRouteRequest(*request);
            });
        }
        auto delegate = world.make();
        delegate->applicationDidFinishLaunching();
        EXPECT_EQ(world.model.requestedRoutes, std::vector<ManagementRoute>{ManagementRoute::settings});
        EXPECT_EQ(world.focuses, 1);
    }
}

// ---- Screenshots for a person to look at ----

TEST(ShellScreenshotTest, WindowAndMenuInBothSchemes) {
    for (const auto scheme : {ColorScheme::dark, ColorScheme::light}) {
        kit::KitEnvironment environment;
        environment.scheme = scheme == ColorScheme::dark ? kit::Scheme::dark : kit::Scheme::light;
        kit::applyKitAppearance(environment);
        FakeShellModel model;
        model.notice = ExpirationNotice{"API_TOKEN expires in 3 days", "clock.badge.exclamationmark"};
        model.agentFailed = true;
        ManagementWindow window(model);
        window.resize(900, 520);
        window.show();
        window.selectSection(AppSection::activity);
        QCoreApplication::processEvents();
        EXPECT_TRUE(kit::testing::waitForTransitionsToEnd(&window));
        const std::string suffix = scheme == ColorScheme::dark ? "dark" : "light";
        saveScreenshot(window.grab(), "management-window-" + suffix);
        MenuBarContent content(model, {});
        content.menu().adjustSize();
        content.menu().ensurePolished();
        saveScreenshot(content.menu().grab(), "tray-menu-" + suffix);
        AuthenticationDialog dialog(QStringLiteral("unlock the activity history"), QStringLiteral("Deny"));
        dialog.showInfo(QStringLiteral("Please touch the device."));
        dialog.ask(QStringLiteral("Password: "), AnswerVisibility::hidden);
        dialog.show();
        QCoreApplication::processEvents();
        saveScreenshot(dialog.grab(), "authentication-" + suffix);
        AuthenticationDialog retry(QStringLiteral("reveal SERVICE_API_TOKEN"), QStringLiteral("Deny"));
        retry.ask(QStringLiteral("Password: "), AnswerVisibility::hidden);
        retry.show();
        retry.showNotAccepted();
        retry.ask(QStringLiteral("Password: "), AnswerVisibility::hidden);
        QCoreApplication::processEvents();
        saveScreenshot(retry.grab(), "authentication-retry-" + suffix);
    }
}

}  // namespace
}  // namespace hushwarden
