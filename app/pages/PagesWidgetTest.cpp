// The pages as widgets, offscreen, over fake models: each wired action reaches the model
// once, outside text stays text, and onboarding runs from a first launch to an approved
// xterm found by the real discovery. Every page is also saved as a PNG in both schemes
// for a person to look at.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QAbstractItemModelTester>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include "app/components/BusyIndicator.h"
#include "app/components/KitColor.h"
#include "app/components/KitEnvironment.h"
#include "app/components/KitFocus.h"
#include "app/components/KitStyle.h"
#include "app/components/KitTransitions.h"
#include "app/components/testing/AlertKeys.h"
#include "app/components/testing/UnnamedControls.h"
#include "app/pages/ActivityViews.h"
#include "app/pages/FirstLaunchOnboardingView.h"
#include "app/pages/PageWidgets.h"
#include "app/pages/SettingsViews.h"
#include "app/pages/TerminalListModel.h"
#include "app/pages/TerminalViews.h"
#include "app/pages/testing/FakePageModels.h"
#include "app/services/QtDesktopServices.h"
#include "app/terminals/TerminalDiscovery.h"
#include "tests/testkit/TempDirectory.h"
#include "app/components/testing/TransitionWait.h"

namespace hushwarden {
namespace {

using testing::FakeActivityModel;
using testing::FakeSettingsModel;
using testing::FakeTerminalModel;
using testing::MapPreferences;

QApplication& application() {
    static int argc = 1;
    static char name[] = "hw_pages_widget_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        auto* created = new QApplication(argc, argv);
        // The application's style and palette, as the program installs them at start.
        kit::applyKitAppearance({});
        return created;
    }();
    return *app;
}

PageContext context() { return PageContext{QLocale(QLocale::English, QLocale::UnitedStates), QTimeZone::utc(), "/home/ana", false}; }

// Runs the queued rebuilds and deletes what they replaced, so a search by name finds
// only what is on screen now.
void settle() {
    for (int i = 0; i < 3; ++i) {
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

template <class T = QWidget>
T* find(const QWidget& root, const char* name) {
    return root.findChild<T*>(QString::fromUtf8(name));
}

// A page shown in a window of its own, grabbed in both schemes under the build folder.
void saveScreenshots(QWidget& window, const QString& name) {
    QDir().mkpath(QStringLiteral(HUSHWARDEN_SCREENSHOT_DIR));
    for (ColorScheme scheme : {ColorScheme::dark, ColorScheme::light}) {
        kit::applyKitAppearance(pageKitEnvironment(scheme, AccentColor::defaultAccent()));
        settle();
        EXPECT_TRUE(kit::testing::waitForTransitionsToEnd(&window));
        window.grab().save(QStringLiteral(HUSHWARDEN_SCREENSHOT_DIR "/%1-%2.png")
                               .arg(name, scheme == ColorScheme::dark ? QStringLiteral("dark") : QStringLiteral("light")));
    }
}

class Pages : public ::testing::Test {
protected:
    void SetUp() override {
        application();
        kit::applyKitAppearance(pageKitEnvironment(ColorScheme::dark, AccentColor::defaultAccent()));
    }
    void TearDown() override { kit::applyKitReduceMotion(false); }
};

// Grabs the window at every turn of the event loop while one of its transitions runs, and
// keeps the frame about halfway between the first and the end (by the pixels that still
// differ from the end) and the end itself, for a person to look at.
void saveTransitionFrames(QWidget& window, const QString& name) {
    std::vector<QImage> frames;
    EXPECT_TRUE(QTest::qWaitFor([&] {
        frames.push_back(window.grab().toImage());
        return !kit::transitionRunning(&window);
    }));
    const QImage end = window.grab().toImage();
    const auto differing = [&](const QImage& frame) {
        long count = 0;
        for (int y = 0; y < end.height(); y += 2) {
            for (int x = 0; x < end.width(); x += 2) count += frame.pixel(x, y) != end.pixel(x, y);
        }
        return count;
    };
    const long half = differing(frames.front()) / 2;
    const auto middle = std::min_element(frames.begin(), frames.end(), [&](const QImage& a, const QImage& b) {
        return std::labs(differing(a) - half) < std::labs(differing(b) - half);
    });
    QDir().mkpath(QStringLiteral(HUSHWARDEN_SCREENSHOT_DIR));
    middle->save(QStringLiteral(HUSHWARDEN_SCREENSHOT_DIR "/%1-moving.png").arg(name));
    end.save(QStringLiteral(HUSHWARDEN_SCREENSHOT_DIR "/%1-end.png").arg(name));
}

// ---------------------------------------------------------------------------------
// Colours

// WCAG contrast of a possibly translucent text colour laid over an opaque background.
double contrast(const QColor& text, const QColor& background) {
    const auto over = [&](double t, double b) { return t * text.alphaF() + b * (1 - text.alphaF()); };
    const auto luminance = [](double r, double g, double b) {
        return AccentColor::relativeLuminance(r, g, b);
    };
    const double lt = luminance(over(text.redF(), background.redF()), over(text.greenF(), background.greenF()),
                                over(text.blueF(), background.blueF()));
    const double lb = luminance(background.redF(), background.greenF(), background.blueF());
    return (std::max(lt, lb) + 0.05) / (std::min(lt, lb) + 0.05);
}

// Secondary and status text stays readable on the window colour in both schemes (light mode
// once drew secondary text too pale to read), and a label follows a change of scheme.
TEST_F(Pages, TextTonesAreReadableAndFollowTheScheme) {
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        const kit::KitEnvironment env = pageKitEnvironment(scheme, AccentColor::defaultAccent());
        const QColor window = kit::SystemColors::windowBackground(env);
        for (TextTone tone : {TextTone::primary, TextTone::secondary, TextTone::green, TextTone::orange, TextTone::red}) {
            EXPECT_GE(contrast(textColor(tone, env), window), 4.5)
                << (scheme == ColorScheme::light ? "light " : "dark ") << static_cast<int>(tone);
        }
        // The readable accent draws symbols, which need the contrast of graphics.
        EXPECT_GE(contrast(textColor(TextTone::readableAccent, env), window), 3.0);
    }
    PlainLabel label(QStringLiteral("note"));
    label.setSecondary(true);
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        kit::setApplicationKitEnvironment(pageKitEnvironment(scheme, AccentColor::defaultAccent()));
        EXPECT_EQ(label.palette().color(QPalette::WindowText),
                  textColor(TextTone::secondary, pageKitEnvironment(scheme, AccentColor::defaultAccent())));
    }
}

// ---------------------------------------------------------------------------------
// Activity

Uuid uuid(int n) {
    Uuid::Bytes bytes{};
    bytes[15] = static_cast<std::uint8_t>(n);
    return Uuid(bytes);
}

std::shared_ptr<const std::vector<AuditEvent>> history() {
    const double t = 1773489600000.0;
    const auto op = [](int n) { return std::optional<Uuid>(uuid(100 + n)); };
    auto ms = [t](double minutes) { return AuditTimestamp::fromMillisecondsSince1970(t + minutes * 60000.0); };
    std::vector<AuditEvent> events{
        AuditEvent(uuid(1), ms(0), AuditEventKind::auditTrailStarted, std::nullopt, std::nullopt, std::nullopt),
        AuditEvent(uuid(2), ms(1), AuditEventKind::secretAddStarted, std::nullopt, op(1),
                   AuditEventDetail(AuditVariableGroup({"API_TOKEN", "DATABASE_URL"},
                                                       AuditAccessScope::exactDirectories({"/home/ana/a", "/home/ana/b"})))),
        AuditEvent(uuid(3), ms(2), AuditEventKind::secretAddSucceeded, std::nullopt, op(1), std::nullopt),
        AuditEvent(uuid(4), ms(3), AuditEventKind::terminalChangeStarted, std::nullopt, op(2),
                   AuditEventDetail(AuditTerminalDetail(AuditTerminalAction::enabled, "<b>XTerm</b>",
                                                        AuditTerminalAuthority::platform()))),
        AuditEvent(uuid(5), ms(60 * 24 + 5), AuditEventKind::environmentReleasePrepared, 1, std::nullopt,
                   AuditEventDetail::releasedVariables({"API_TOKEN"}, AuditAccessScope::releasedDirectory("/home/ana/src"))),
        AuditEvent(uuid(6), ms(60 * 24 + 6), AuditEventKind::releaseProtectionChangeStarted, std::nullopt, op(3),
                   AuditEventDetail(AuditReleaseProtectionChangeDetail(AuditReleaseProtectionLevel::requireConfirmation,
                                                                       AuditReleaseProtectionLevel::whileUnlocked))),
        AuditEvent(uuid(7), ms(60 * 24 + 7), AuditEventKind::releaseProtectionChangeFailed, std::nullopt, op(3),
                   std::nullopt),
    };
    return std::make_shared<const std::vector<AuditEvent>>(std::move(events));
}

ActivityPageState unlocked(std::shared_ptr<const std::vector<AuditEvent>> events = history(),
                           AuditRetentionStatus status = AuditRetentionStatus::current) {
    return ActivityPageState{ActivityPageState::Kind::unlocked, "", std::move(events),
                             Date::fromSecondsSince1970(1773590709.0), status};
}

TEST_F(Pages, ActivityStatesButtonsAndOutsideText) {
    FakeActivityModel model;
    MapPreferences preferences;
    ActivityTab tab(model, preferences, context());
    tab.resize(860, 600);
    tab.show();
    saveScreenshots(tab, QStringLiteral("activity-locked"));

    // Return on the locked state asks for the direct unlock.
    QTest::keyClick(find(tab, "hushwarden.activity.locked"), Qt::Key_Return);
    EXPECT_EQ(model.calls, std::vector<std::string>{"unlock"});
    EXPECT_FALSE(find(tab, "hushwarden.toolbar.activity.refresh")->isEnabled());

    model.publish({ActivityPageState::Kind::failure, "<b>%1</b> chain broken", nullptr, {}, {}});
    settle();
    QWidget* failure = find(tab, "hushwarden.activity.failure");
    ASSERT_NE(failure, nullptr);
    auto* description = failure->findChild<QLabel*>(QStringLiteral("description"));
    EXPECT_EQ(description->text(), QStringLiteral("<b>%1</b> chain broken"));
    EXPECT_EQ(description->textFormat(), Qt::PlainText);
    saveScreenshots(tab, QStringLiteral("activity-failure"));
    find<QAbstractButton>(tab, "hushwarden.activity.failure.retry")->click();
    EXPECT_EQ(model.calls.back(), "requestUnlock");

    model.publish({ActivityPageState::Kind::authenticationFailure, "cancelled", nullptr, {}, {}});
    settle();
    find<QAbstractButton>(tab, "hushwarden.activity.authentication-failure.retry")->click();
    EXPECT_EQ(model.calls.back(), "unlock");

    model.publish({ActivityPageState::Kind::unlocking, "", nullptr, {}, {}});
    settle();
    EXPECT_TRUE(find(tab, "hushwarden.activity.unlocking")->isVisible());
    auto* busy = find(tab, "hushwarden.activity.unlocking")->findChild<kit::BusyIndicator*>();
    ASSERT_NE(busy, nullptr);
    EXPECT_TRUE(busy->isTurning());
    saveScreenshots(tab, QStringLiteral("activity-unlocking"));

    model.publish({ActivityPageState::Kind::unavailable, "Preparing the activity log", nullptr, {}, {}});
    settle();
    // The unlocking page is out of sight: its indicator stops.
    EXPECT_FALSE(busy->isTurning());
    EXPECT_NE(find(tab, "hushwarden.activity.unavailable"), nullptr);
    EXPECT_EQ(find(tab, "hushwarden.activity.unavailable")->findChildren<QAbstractButton*>().size(), 0);
}

// Refresh and Lock are offered only while the history is open; the organize menu stays in
// place but cannot be used. Each state is reached from an unlocked one, so a state that
// forgets to take the buttons away is seen.
TEST_F(Pages, ActivityToolbarOffersRefreshAndLockOnlyWhenUnlocked) {
    using K = ActivityPageState::Kind;
    FakeActivityModel model;
    model.state = unlocked();
    MapPreferences preferences;
    ActivityTab tab(model, preferences, context());
    tab.resize(860, 600);
    tab.show();
    settle();
    for (K kind : {K::locked, K::unlocking, K::failure, K::authenticationFailure, K::unavailable}) {
        SCOPED_TRACE(static_cast<int>(kind));
        model.publish(unlocked());
        settle();
        for (const char* name : {"hushwarden.toolbar.activity.refresh", "hushwarden.toolbar.activity.lock"}) {
            EXPECT_TRUE(find(tab, name)->isVisible()) << name;
            EXPECT_TRUE(find(tab, name)->isEnabled()) << name;
        }
        model.publish({kind, "", nullptr, {}, {}});
        settle();
        for (const char* name : {"hushwarden.toolbar.activity.refresh", "hushwarden.toolbar.activity.lock"}) {
            EXPECT_FALSE(find(tab, name)->isVisible()) << name;
        }
        EXPECT_TRUE(find(tab, "hushwarden.toolbar.activity.organize")->isVisible());
        EXPECT_FALSE(find(tab, "hushwarden.toolbar.activity.organize")->isEnabled());
    }
}

TEST_F(Pages, ActivityListDetailAndLock) {
    FakeActivityModel model;
    model.state = unlocked();
    MapPreferences preferences;
    ActivityTab tab(model, preferences, context());
    tab.resize(860, 640);
    tab.show();
    settle();
    EXPECT_TRUE(find(tab, "hushwarden.toolbar.activity.lock")->isEnabled());
    auto* list = find<QListView>(tab, "hushwarden.activity.list");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->model()->rowCount(), 2 + 4);
    // The list's model obeys the item-model contract through the regrouping below.
    static bool modelTestFailed = false;
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& where, const QString& text) {
        if (type != QtDebugMsg && where.category && QByteArray(where.category) == "qt.modeltest") {
            modelTestFailed = true;
            std::fprintf(stderr, "%s\n", qPrintable(text));
        }
    });
    QAbstractItemModelTester tester(list->model(), QAbstractItemModelTester::FailureReportingMode::Warning);  // two days, four entries (the trail start hidden, the add merged)
    saveScreenshots(tab, QStringLiteral("activity-unlocked"));

    // Choosing "type" in the menu stores it and regroups.
    auto* menu = find<QToolButton>(tab, "hushwarden.toolbar.activity.organize")->menu();
    menu->findChild<QAction*>(QStringLiteral("type"))->trigger();
    EXPECT_EQ(preferences.values["activity.grouping"], "type");
    EXPECT_EQ(list->model()->index(0, 0).data(Qt::AccessibleTextRole).toString(), QStringLiteral("Environment releases"));
    qInstallMessageHandler(previous);
    EXPECT_FALSE(modelTestFailed);
    // A click on a row selects it, as the list delivers clicks.
    const QModelIndex firstEntry = list->model()->index(1, 0);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(firstEntry).center());
    settle();
    EXPECT_EQ(tab.logView().selectedItemID(), uuid(5));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(firstEntry).center());
    settle();
    EXPECT_FALSE(tab.logView().selectedItemID());
    // The keyboard opens and closes it too: Return or Space on the focused entry.
    list->setFocus(Qt::TabFocusReason);
    list->setCurrentIndex(firstEntry);
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Return, Qt::Key_Space, Qt::Key_Space, Qt::Key_Enter}) {
        const bool wasOpen = tab.logView().selectedItemID().has_value();
        QTest::keyClick(list, key);
        settle();
        EXPECT_EQ(tab.logView().selectedItemID().has_value(), !wasOpen) << QKeySequence(key).toString().toStdString();
    }
    QTest::keyClick(list, Qt::Key_Escape);
    settle();
    EXPECT_FALSE(tab.logView().selectedItemID());

    ActivityLogView* page = &tab.logView();
    page->rowClicked(uuid(3));
    settle();
    ASSERT_NE(find(tab, "hushwarden.activity-detail.panel"), nullptr);
    EXPECT_EQ(find<QLabel>(tab, "hushwarden.activity-detail.folders.value.1")->text(), QStringLiteral("~/b"));
    saveScreenshots(tab, QStringLiteral("activity-detail"));
    QTest::keyClick(list, Qt::Key_Escape);
    settle();
    EXPECT_FALSE(page->selectedItemID());

    // A terminal name from outside is drawn as text.
    page->rowClicked(uuid(4));
    settle();
    EXPECT_EQ(find<QLabel>(tab, "hushwarden.activity-detail.terminal.value.0")->text(), QStringLiteral("<b>XTerm</b>"));
    EXPECT_EQ(find<QLabel>(tab, "hushwarden.activity-detail.terminal.value.0")->textFormat(), Qt::PlainText);

    // Hiding the page (another section chosen) clears the selection and locks once.
    model.calls.clear();
    page->hide();
    EXPECT_EQ(model.calls, std::vector<std::string>{"lock"});
    EXPECT_FALSE(page->selectedItemID());
}

// Pixels of `widget` within a small distance of the opaque accent: a focus ring, since nothing
// else on the list paints the accent solid.
int accentPixels(QWidget& widget, const QRect& area) {
    QApplication::processEvents();
    const QColor accent = kit::kitEnvironment(&widget).accent;
    const QImage image = widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    int found = 0;
    for (int y = std::max(0, area.top()); y <= std::min(image.height() - 1, area.bottom()); ++y) {
        for (int x = std::max(0, area.left()); x <= std::min(image.width() - 1, area.right()); ++x) {
            const QColor c = image.pixelColor(x, y);
            found += std::abs(c.red() - accent.red()) <= 10 && std::abs(c.green() - accent.green()) <= 10 &&
                     std::abs(c.blue() - accent.blue()) <= 10;
        }
    }
    return found;
}

// The history shows where the keyboard is, as the terminal rows do: Tab into it rings the list
// with no entry picked, the first Down rings the first entry (not the second) without opening
// it, and once Escape closes an opened entry its row keeps the ring while the list keeps the
// keyboard, and nothing else stays highlighted.
TEST_F(Pages, TheActivityListShowsTheKeyboardAndTheFirstDownTakesTheFirstEntry) {
    FakeActivityModel model;
    model.state = unlocked();
    MapPreferences preferences;
    ActivityTab tab(model, preferences, context());
    tab.resize(860, 640);
    tab.show();
    tab.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&tab));
    settle();
    auto* list = find<QListView>(tab, "hushwarden.activity.list");
    ASSERT_NE(list, nullptr);
    QWidget* viewport = list->viewport();
    const QRect whole = viewport->rect();
    const int atRest = accentPixels(*viewport, whole);

    // Tab from the toolbar's last button.
    find(tab, "hushwarden.toolbar.activity.lock")->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), list);
    EXPECT_FALSE(list->currentIndex().isValid());
    EXPECT_GT(accentPixels(*viewport, whole), atRest + 100) << "no ring around the list";

    QTest::keyClick(list, Qt::Key_Down);
    settle();
    QModelIndex first;
    for (int r = 0; r < list->model()->rowCount() && !first.isValid(); ++r) {
        if (list->model()->index(r, 0).flags() & Qt::ItemIsEnabled) first = list->model()->index(r, 0);
    }
    ASSERT_TRUE(first.isValid());
    ASSERT_NE(first.row(), 0) << "the history starts with a group's header";
    EXPECT_EQ(list->currentIndex(), first);
    EXPECT_FALSE(tab.logView().selectedItemID());
    EXPECT_TRUE(list->selectionModel()->selectedIndexes().isEmpty());
    const QRect firstRow = list->visualRect(first);
    EXPECT_GT(accentPixels(*viewport, firstRow), 100) << "no ring around the first entry";
    EXPECT_LE(accentPixels(*viewport, whole) - accentPixels(*viewport, firstRow), atRest) << "a ring outside the entry";

    QTest::keyClick(list, Qt::Key_Return);
    settle();
    ASSERT_TRUE(tab.logView().selectedItemID());
    EXPECT_EQ(list->selectionModel()->selectedIndexes(), QModelIndexList{first});
    QTest::keyClick(list, Qt::Key_Escape);
    settle();
    EXPECT_FALSE(tab.logView().selectedItemID());
    EXPECT_EQ(QApplication::focusWidget(), list);
    EXPECT_EQ(list->currentIndex(), first);
    EXPECT_TRUE(list->selectionModel()->selectedIndexes().isEmpty());
    EXPECT_GT(accentPixels(*viewport, list->visualRect(first)), 100) << "the keyboard's entry lost its ring";

    // Down goes on from there, to the next entry.
    QTest::keyClick(list, Qt::Key_Down);
    settle();
    EXPECT_GT(list->currentIndex().row(), first.row());
}

// The detail panel is there, or gone, at once for the keyboard and for tests; its drawing
// rises in or sinks out with the window's selection animation, with reduced motion too (a
// short ease-out then).
TEST_F(Pages, TheActivityDetailPanelIsInPlaceAtOnceAndItsDrawingFollows) {
    FakeActivityModel model;
    model.state = unlocked();
    MapPreferences preferences;
    ActivityTab tab(model, preferences, context());
    tab.resize(860, 640);
    tab.show();
    settle();
    for (const bool reduceMotion : {false, true}) {
        kit::applyKitReduceMotion(reduceMotion);
        tab.logView().rowClicked(uuid(3));
        EXPECT_TRUE(kit::transitionRunning(&tab)) << "reduce motion " << reduceMotion;
        // New widgets in a shown layout show at the next turn of the event loop.
        QApplication::processEvents();
        auto* done = find<QAbstractButton>(tab, "hushwarden.activity-detail.close");
        ASSERT_NE(done, nullptr);
        EXPECT_TRUE(done->isVisible());
        if (reduceMotion) {
            EXPECT_TRUE(kit::testing::waitForTransitionsToEnd(&tab));
        } else {
            saveTransitionFrames(tab, QStringLiteral("activity-detail-opening"));
        }
        done->click();
        settle();
        EXPECT_FALSE(tab.logView().selectedItemID());
        EXPECT_EQ(find(tab, "hushwarden.activity-detail.panel"), nullptr);
        EXPECT_TRUE(kit::transitionRunning(&tab)) << "the closed panel's picture sinks out";
        if (reduceMotion) {
            EXPECT_TRUE(kit::testing::waitForTransitionsToEnd(&tab));
        } else {
            saveTransitionFrames(tab, QStringLiteral("activity-detail-closing"));
        }
    }
}

// A history that grows (a new release) or is regrouped reaches the list as rows: the list
// keeps its selection and scroll, and its model obeys the item-model contract.
TEST_F(Pages, ActivityListChangesRowByRowKeepingSelectionAndScroll) {
    const double start = 1773489600000.0;
    const auto releases = [start](int count) {
        std::vector<AuditEvent> events;
        for (int n = 0; n < count; ++n) {
            Uuid::Bytes bytes{};
            bytes[14] = 1;
            bytes[15] = static_cast<std::uint8_t>(n);
            events.emplace_back(Uuid(bytes), AuditTimestamp::fromMillisecondsSince1970(start + n * 600000.0),
                                AuditEventKind::environmentReleasePrepared, 1, std::nullopt,
                                AuditEventDetail::releasedVariables(
                                    {"API_TOKEN"}, AuditAccessScope::releasedDirectory("/home/ana/src")));
        }
        return std::make_shared<const std::vector<AuditEvent>>(std::move(events));
    };
    FakeActivityModel model;
    model.state = unlocked(releases(120));
    MapPreferences preferences;
    ActivityTab tab(model, preferences, context());
    tab.resize(860, 600);
    tab.show();
    settle();
    auto* list = find<QListView>(tab, "hushwarden.activity.list");
    ASSERT_NE(list, nullptr);
    QAbstractItemModelTester tester(list->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    int resets = 0, inserted = 0;
    QObject::connect(list->model(), &QAbstractItemModel::modelReset, [&] { ++resets; });
    QObject::connect(list->model(), &QAbstractItemModel::rowsInserted,
                     [&](const QModelIndex&, int first, int last) { inserted += last - first + 1; });

    const Uuid chosen = (*model.state.events)[60].id();
    tab.logView().rowClicked(chosen);
    settle();
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->value() + 40);
    const int scroll = list->verticalScrollBar()->value();
    const auto selectedID = [&] {
        const QModelIndexList rows = list->selectionModel()->selectedIndexes();
        // The row's time, to the second, tells the releases apart.
        return rows.size() == 1 ? rows.front().data(Qt::AccessibleDescriptionRole).toString() : QString();
    };
    const QString chosenText = selectedID();
    ASSERT_FALSE(chosenText.isEmpty());
    ASSERT_EQ(tab.logView().selectedItemID(), chosen);

    // A new release at the end of the history: one row more, nothing else moves.
    const int before = list->model()->rowCount();
    model.publish(unlocked(releases(121)));
    settle();
    EXPECT_EQ(list->model()->rowCount(), before + 1);
    EXPECT_EQ(inserted, 1);
    EXPECT_EQ(list->verticalScrollBar()->value(), scroll);
    EXPECT_EQ(selectedID(), chosenText);

    // Oldest first: the same rows in another order.
    tab.logView().setOrganization(ActivityGrouping::none, ActivitySorting::oldestFirst);
    settle();
    EXPECT_EQ(selectedID(), chosenText);
    EXPECT_EQ(resets, 0);
}

TEST_F(Pages, ActivityOfHiddenKindsOnlyIsEmptyAndAClockAnomalyWarns) {
    FakeActivityModel model;
    auto events = std::make_shared<const std::vector<AuditEvent>>(std::vector<AuditEvent>{
        AuditEvent(uuid(1), AuditTimestamp::fromMillisecondsSince1970(1773489600000.0), AuditEventKind::auditTrailStarted,
                   std::nullopt, std::nullopt, std::nullopt)});
    model.state = unlocked(events, AuditRetentionStatus::deferredByClockAnomaly);
    MapPreferences preferences;
    ActivityTab tab(model, preferences, context());
    tab.resize(860, 500);
    tab.show();
    settle();
    EXPECT_TRUE(find(tab, "hushwarden.activity.empty")->isVisible());
    EXPECT_TRUE(find<QLabel>(tab, "hushwarden.activity.verification")->text().startsWith(QStringLiteral("Chain verified at")));
    saveScreenshots(tab, QStringLiteral("activity-empty-anomaly"));
}

// ---------------------------------------------------------------------------------
// Terminals

ApprovedTerminal record(std::string name, std::string path, bool enabled) {
    ApprovedTerminal t;
    t.id = Uuid::random();
    t.displayName = std::move(name);
    t.path = std::move(path);
    t.bundleIdentifier = "org.example.term";
    t.signerKind = ApprovedTerminalSignerKind::platform;
    t.isEnabled = enabled;
    return t;
}

// A terminal row's switch as a person uses it: a click where the list draws it, and what
// it shows.
struct RowSwitch {
    TerminalList* list;
    QPersistentModelIndex row;
    void click() const { QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->switchRect(row).center()); }
    [[nodiscard]] bool isChecked() const { return row.data(TerminalApprovedRole).toBool(); }
    [[nodiscard]] bool isEnabled() const { return row.data(TerminalSwitchEnabledRole).toBool(); }
};
std::optional<RowSwitch> switchOfRow(const QWidget& root, const ApprovedTerminal& t,
                                     const char* list = "hushwarden.approved-terminals.list") {
    auto* view = root.findChild<TerminalList*>(QString::fromUtf8(list));
    if (!view) return std::nullopt;
    const QModelIndex index = view->rows().indexOf(t.id);
    return index.isValid() ? std::optional<RowSwitch>(RowSwitch{view, index}) : std::nullopt;
}

QMessageBox* openMessageBox(const QWidget& root, const char* name) {
    settle();
    return root.window()->findChild<QMessageBox*>(QString::fromUtf8(name));
}

TEST_F(Pages, TerminalsToggleReviewRemoveAndPick) {
    FakeTerminalModel model;
    const ApprovedTerminal forged = record("Term</p><p>Signing identifier: com.apple.Terminal", "/home/ana/t", false);
    const ApprovedTerminal kitty = record("Kitty", "/usr/bin/kitty", true);
    model.terminals = {forged, kitty};
    int picks = 0;
    std::optional<std::string> picked;
    model.candidate = [&](const std::string& path) -> ApprovedTerminal {
        if (path == "/bin/sh") throw TerminalDiscoveryError(TerminalDiscoveryError::Code::untrustedSigningIdentity);
        return record("Picked", path, false);
    };
    TerminalsTab page(model, /*isEmbedded=*/true, context(),
                      [&](QWidget*, std::function<void(std::optional<std::string>)> chosen) {
                          ++picks;
                          chosen(picked);
                      });
    page.resize(720, 620);
    page.show();
    settle();
    EXPECT_EQ(find(page, "hushwarden.approved-terminals.done"), nullptr);
    EXPECT_FALSE(find(page, "hushwarden.approved-terminals.remove")->isEnabled());
    // The rows' names as stored: the delegate draws them as plain text, never as markup.
    QAbstractItemModel* rows = find<QListView>(page, "hushwarden.approved-terminals.list")->model();
    QAbstractItemModelTester tester(rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
    ASSERT_EQ(rows->rowCount(), 2);
    EXPECT_EQ(rows->index(0, 0).data().toString(), QString::fromStdString(forged.displayName));
    saveScreenshots(page, QStringLiteral("terminals"));

    // On: the review opens and nothing is asked yet.
    switchOfRow(page, forged)->click();
    settle();
    EXPECT_TRUE(model.calls.empty());
    EXPECT_FALSE(switchOfRow(page, forged)->isChecked());
    auto* approve = page.window()->findChild<QAbstractButton*>(QStringLiteral("hushwarden.terminal-approval.approve"));
    ASSERT_NE(approve, nullptr);
    EXPECT_EQ(page.window()->findChild<QWidget*>(QStringLiteral("hushwarden.terminal-approval.name"))
                  ->findChild<QLabel*>(QStringLiteral("value"))
                  ->textFormat(),
              Qt::PlainText);
    saveScreenshots(page, QStringLiteral("terminals-review"));
    approve->click();
    settle();
    EXPECT_EQ(model.calls, std::vector<std::string>{"approve:" + forged.displayName});
    EXPECT_TRUE(switchOfRow(page, forged)->isChecked());
    EXPECT_EQ(page.window()->findChild<QAbstractButton*>(QStringLiteral("hushwarden.terminal-approval.approve")), nullptr);

    // Off: at once, no confirmation.
    switchOfRow(page, kitty)->click();
    settle();
    EXPECT_EQ(model.calls.back(), "setEnabled:Kitty:off");

    // Removal asks first, then clears the selection.
    EXPECT_TRUE(find(page, "hushwarden.approved-terminals.remove")->isEnabled());
    static_cast<QToolButton*>(find(page, "hushwarden.approved-terminals.remove"))->click();
    QMessageBox* confirm = openMessageBox(page, "hushwarden.approved-terminals.remove-confirmation");
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->windowTitle(), QStringLiteral("Remove approval for Kitty?"));
    for (QAbstractButton* b : confirm->buttons()) {
        if (confirm->buttonRole(b) == QMessageBox::DestructiveRole) b->click();
    }
    settle();
    EXPECT_EQ(model.calls.back(), "remove:Kitty");
    EXPECT_FALSE(page.presenter().selectedTerminalID());

    // The picker: a cancel says nothing; a refused program explains; a good one is reviewed.
    auto* add = static_cast<QToolButton*>(find(page, "hushwarden.approved-terminals.add"));
    add->click();
    EXPECT_EQ(openMessageBox(page, "hushwarden.approved-terminals.import-error"), nullptr);
    picked = "/bin/sh";
    add->click();
    QMessageBox* refused = openMessageBox(page, "hushwarden.approved-terminals.import-error");
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->text(), QString::fromUtf8(sentence(TerminalDiscoveryError::Code::untrustedSigningIdentity)));
    refused->accept();
    settle();
    picked = "/usr/bin/picked";
    add->click();
    settle();
    EXPECT_NE(page.window()->findChild<QAbstractButton*>(QStringLiteral("hushwarden.terminal-approval.approve")), nullptr);
    EXPECT_EQ(picks, 3);
}

// A change to one terminal redraws its row: the list keeps its scroll, the chosen row its
// selection, and the model never starts over.
// A screen reader walking each page filled with rows (an unlocked log, approved terminals, the
// settings with their confirmations to offer) finds a name on every control.
TEST_F(Pages, EveryControlOfAFilledPageHasAnAccessibleName) {
    FakeActivityModel activity;
    activity.state = unlocked();
    FakeTerminalModel terminals;
    terminals.terminals = {record("Kitty", "/usr/bin/kitty", true), record("XTerm", "/usr/bin/xterm", false)};
    FakeSettingsModel settings;
    settings.snapshot.zshrcPath = "/home/ana/.config/zsh/.zshrc";
    settings.snapshot.launchAtLoginStatus = LaunchAtLoginServiceStatus::enabled;
    settings.snapshot.canInstallShellIntegration = true;
    MapPreferences preferences;
    struct Case {
        const char* page;
        std::function<std::unique_ptr<QWidget>()> build;
    };
    const std::vector<Case> cases{
        {"activity", [&] { return std::make_unique<ActivityTab>(activity, preferences, context()); }},
        {"terminals",
         [&] {
             return std::make_unique<TerminalsTab>(terminals, /*isEmbedded=*/true, context(),
                                                   [](QWidget*, std::function<void(std::optional<std::string>)>) {});
         }},
        {"settings", [&] { return std::make_unique<SettingsTab>(settings, preferences, /*tracksSettingsWindow=*/true, [](AppAppearance) {}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        std::unique_ptr<QWidget> page = c.build();
        page->resize(860, 640);
        page->show();
        settle();
        EXPECT_EQ(testing::unnamedControls(page.get()), std::vector<std::string>());
        // Toolbar buttons show a kit symbol, never a text glyph, and say what they do.
        for (const QToolButton* tool : page->findChildren<QToolButton*>()) {
            // A toolbar's buttons are flat until the pointer is over them (the accent well is not).
            if (!tool->isVisible() || !tool->autoRaise() || tool->objectName().isEmpty()) continue;
            SCOPED_TRACE(tool->objectName().toStdString());
            EXPECT_FALSE(tool->icon().isNull());
            EXPECT_FALSE(tool->toolTip().isEmpty());
            if (tool->toolButtonStyle() != Qt::ToolButtonIconOnly) {
                EXPECT_TRUE(tool->text().front().isLetter()) << tool->text().toStdString();
            }
        }
        // With a row chosen, its detail shows too.
        if (auto* list = page->findChild<QListView*>()) {
            for (int row = 0; row < list->model()->rowCount(); ++row) {
                const QModelIndex index = list->model()->index(row, 0);
                if (list->model()->flags(index) & Qt::ItemIsSelectable) {
                    // As a person chooses it, the way the list delivers clicks.
                    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(index).center());
                    break;
                }
            }
            settle();
            EXPECT_EQ(testing::unnamedControls(page.get()), std::vector<std::string>()) << "with a row chosen";
        }
    }
}

TEST_F(Pages, TerminalListChangesRowByRowKeepingSelectionAndScroll) {
    FakeTerminalModel model;
    for (int n = 0; n < 30; ++n) model.terminals.push_back(record("Terminal " + std::to_string(n), "/usr/bin/t" + std::to_string(n), n % 2));
    TerminalsTab page(model, /*isEmbedded=*/true, context(), [](QWidget*, auto chosen) { chosen(std::nullopt); });
    page.resize(720, 620);
    page.show();
    settle();
    auto* list = find<QListView>(page, "hushwarden.approved-terminals.list");
    QAbstractItemModelTester tester(list->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    int resets = 0;
    QObject::connect(list->model(), &QAbstractItemModel::modelReset, [&] { ++resets; });
    const QModelIndex chosen = list->model()->index(20, 0);
    list->scrollTo(chosen);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(chosen).topLeft() + QPoint(60, 20));
    settle();
    ASSERT_EQ(page.presenter().selectedTerminalID(), model.terminals[20].id);
    const int scroll = list->verticalScrollBar()->value();
    ASSERT_GT(scroll, 0);

    // Off at once for another row, by its switch (which chooses that row); then one
    // terminal above goes away.
    const Uuid flipped = model.terminals[21].id;
    switchOfRow(page, model.terminals[21])->click();
    settle();
    EXPECT_EQ(model.calls.back(), "setEnabled:Terminal 21:off");
    EXPECT_FALSE(switchOfRow(page, model.terminals[21])->isChecked());
    model.removeTerminal(model.terminals[2]);
    settle();
    EXPECT_EQ(list->model()->rowCount(), 29);
    EXPECT_EQ(list->verticalScrollBar()->value(), scroll);
    EXPECT_EQ(page.presenter().selectedTerminalID(), flipped);
    EXPECT_TRUE(list->model()->index(20, 0).data(TerminalSelectedRole).toBool());
    EXPECT_FALSE(list->model()->index(19, 0).data(TerminalSelectedRole).toBool());
    EXPECT_EQ(resets, 0);

}

// A chosen row of the Terminals page shows it in the toolkit's own selection look, the
// palette's highlight under the row, in both schemes; the rows not chosen show none of it.
TEST_F(Pages, AChosenTerminalRowShowsTheHighlightInBothSchemes) {
    FakeTerminalModel model;
    for (int n = 0; n < 3; ++n) model.terminals.push_back(record("Terminal " + std::to_string(n), "/usr/bin/t" + std::to_string(n), n % 2));
    TerminalsTab page(model, /*isEmbedded=*/true, context(), [](QWidget*, auto chosen) { chosen(std::nullopt); });
    page.resize(720, 620);
    page.show();
    settle();
    auto* list = find<QListView>(page, "hushwarden.approved-terminals.list");
    const QModelIndex second = list->model()->index(1, 0);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(second).topLeft() + QPoint(60, 20));
    settle();
    ASSERT_EQ(page.presenter().selectedTerminalID(), model.terminals[1].id);
    for (ColorScheme scheme : {ColorScheme::dark, ColorScheme::light}) {
        SCOPED_TRACE(scheme == ColorScheme::dark ? "dark" : "light");
        kit::applyKitAppearance(pageKitEnvironment(scheme, AccentColor::defaultAccent()));
        settle();
        ASSERT_TRUE(kit::testing::waitForTransitionsToEnd(&page));
        const QImage shown = list->viewport()->grab().toImage();
        const QColor highlight = list->palette().color(QPalette::Active, QPalette::Highlight);
        // The share of a row's pixels in the highlight's colour.
        const auto highlighted = [&](int row) {
            const QRect rect = list->visualRect(list->model()->index(row, 0));
            long near = 0;
            long all = 0;
            for (int y = rect.top(); y <= rect.bottom(); ++y) {
                for (int x = rect.left(); x <= rect.right(); ++x) {
                    const QColor seen = shown.pixelColor(x, y);
                    ++all;
                    near += std::abs(seen.red() - highlight.red()) + std::abs(seen.green() - highlight.green()) +
                                std::abs(seen.blue() - highlight.blue()) <
                            24;
                }
            }
            return static_cast<double>(near) / static_cast<double>(std::max(1L, all));
        };
        EXPECT_GT(highlighted(1), 0.5);
        EXPECT_LT(highlighted(0), 0.05);
        EXPECT_LT(highlighted(2), 0.05);
    }
}

// The keyboard on a row of the Terminals page: Space turns the terminal on or off as its switch
// does (off at once, on through the identity review, the row chosen either way), Ctrl+Space
// chooses the row or lets it go; and assistive technology reads each row as on or off and as
// something to turn while its switch can be flipped.
TEST_F(Pages, TerminalRowsByKeyboardAndAsAssistiveTechnologyReadsThem) {
    FakeTerminalModel model;
    for (int n = 0; n < 4; ++n) model.terminals.push_back(record("Terminal " + std::to_string(n), "/usr/bin/t" + std::to_string(n), n % 2));
    TerminalsTab page(model, /*isEmbedded=*/true, context(), [](QWidget*, auto chosen) { chosen(std::nullopt); });
    page.resize(720, 620);
    page.show();
    settle();
    auto* list = find<QListView>(page, "hushwarden.approved-terminals.list");
    QAccessibleInterface* rows = QAccessible::queryAccessibleInterface(list);
    ASSERT_NE(rows, nullptr);
    const auto reviewOpen = [&] {
        return page.window()->findChild<QAbstractButton*>(QStringLiteral("hushwarden.terminal-approval.approve")) != nullptr;
    };
    const auto readsOn = [&](int row) {
        QAccessibleInterface* cell = rows->child(row);
        return cell != nullptr && cell->state().checkable && cell->state().checked;
    };
    const auto readsOff = [&](int row) {
        QAccessibleInterface* cell = rows->child(row);
        return cell != nullptr && cell->state().checkable && !cell->state().checked;
    };
    for (int row = 0; row < 4; ++row) EXPECT_TRUE(row % 2 ? readsOn(row) : readsOff(row)) << "row " << row;

    struct Case {
        const char* label;
        int row;
        Qt::KeyboardModifiers modifiers;
        std::vector<std::string> calls;  // what the model was asked, in order
        bool opensReview;
        std::optional<int> chosenAfter;  // the row chosen after the key, none for no row
        bool readsOnAfter;
    };
    const std::vector<Case> cases{
        {"Space on a terminal that is on turns it off", 1, Qt::NoModifier, {"setEnabled:Terminal 1:off"}, false, 1, false},
        {"Space on a terminal that is off opens its review", 2, Qt::NoModifier, {}, true, 2, false},
        {"Ctrl+Space chooses a row without turning it", 3, Qt::ControlModifier, {}, false, 3, true},
        {"Ctrl+Space on the chosen row lets it go", 3, Qt::ControlModifier, {}, false, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        model.calls.clear();
        list->setFocus();
        list->setCurrentIndex(list->model()->index(c.row, 0));
        QTest::keyClick(list, Qt::Key_Space, c.modifiers);
        settle();
        EXPECT_EQ(model.calls, c.calls);
        EXPECT_EQ(reviewOpen(), c.opensReview);
        if (c.chosenAfter) {
            EXPECT_EQ(page.presenter().selectedTerminalID(), model.terminals[static_cast<std::size_t>(*c.chosenAfter)].id);
        } else {
            EXPECT_EQ(page.presenter().selectedTerminalID(), std::nullopt);
        }
        EXPECT_TRUE(c.readsOnAfter ? readsOn(c.row) : readsOff(c.row));
        if (reviewOpen()) {
            saveScreenshots(page, QStringLiteral("terminals-review-by-space"));
            // Cancelled, nothing is turned on and the keyboard is back on the list.
            page.window()->findChild<QAbstractButton*>(QStringLiteral("hushwarden.terminal-approval.cancel"))->click();
            settle();
            EXPECT_TRUE(readsOff(c.row));
        }
    }

    // While an operation runs the switches cannot be flipped: the rows are not offered as
    // something to turn, and Space does nothing.
    model.busy = true;
    model.publish();
    settle();
    model.calls.clear();
    EXPECT_FALSE(rows->child(0)->state().checkable);
    list->setCurrentIndex(list->model()->index(0, 0));
    QTest::keyClick(list, Qt::Key_Space);
    settle();
    EXPECT_TRUE(model.calls.empty());
    EXPECT_FALSE(reviewOpen());
}

TEST_F(Pages, TerminalsLoadFailureAndSheetForm) {
    FakeTerminalModel model;
    model.teamSigned = false;
    TerminalsTab sheet(model, /*isEmbedded=*/false, context(), [](QWidget*, std::function<void(std::optional<std::string>)> chosen) { chosen(std::nullopt); });
    sheet.show();
    settle();
    EXPECT_NE(find(sheet, "hushwarden.approved-terminals.done"), nullptr);
    EXPECT_GE(sheet.minimumWidth(), 590);
    EXPECT_FALSE(find(sheet, "hushwarden.approved-terminals.list")->isVisible());  // empty: the empty panel
    saveScreenshots(sheet, QStringLiteral("terminals-empty-preview"));

    model.loadError = "the settings item is damaged";
    model.publish();
    settle();
    EXPECT_TRUE(find(sheet, "hushwarden.approved-terminals.failure")->isVisible());
    find<QAbstractButton>(sheet, "hushwarden.approved-terminals.failure.retry")->click();
    EXPECT_EQ(model.calls.back(), "reload");
    saveScreenshots(sheet, QStringLiteral("terminals-load-failure"));
}

TEST_F(Pages, TheRealPickerReturnsAtOnceAndACancelSaysNothing) {
    FakeTerminalModel model;
    TerminalsTab page(model, /*isEmbedded=*/true, context(), systemProgramFilePicker());
    page.show();
    settle();
    static_cast<QToolButton*>(find(page, "hushwarden.approved-terminals.add"))->click();
    settle();
    auto* dialog = page.findChild<QFileDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    dialog->reject();
    settle();
    EXPECT_EQ(page.findChild<QFileDialog*>(), nullptr);
    EXPECT_EQ(openMessageBox(page, "hushwarden.approved-terminals.import-error"), nullptr);
    EXPECT_FALSE(page.presenter().pendingApproval());
}

// ---------------------------------------------------------------------------------
// Settings

TEST_F(Pages, SettingsChoicesConfirmationsAndRetry) {
    FakeSettingsModel model;
    model.snapshot.zshrcPath = "/home/ana/.config/zsh/.zshrc";
    model.snapshot.launchAtLoginStatus = LaunchAtLoginServiceStatus::enabled;
    model.snapshot.canInstallShellIntegration = true;
    MapPreferences preferences;
    std::vector<AppAppearance> applied;
    SettingsTab page(model, preferences, /*tracksSettingsWindow=*/true, [&](AppAppearance a) { applied.push_back(a); });
    page.show();
    settle();
    EXPECT_EQ(model.calls.front(), "refresh");  // coming on screen refreshes the login state
    saveScreenshots(page, QStringLiteral("settings"));

    // The looser level asks first; Cancel changes nothing.
    find<QAbstractButton>(page, "hushwarden.settings.release-protection.whileUnlocked")->click();
    QMessageBox* box = openMessageBox(page, "hushwarden.settings.while-unlocked-confirmation");
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(find<kit::GlassSegmentButton>(page, "hushwarden.settings.release-protection.whileUnlocked")->isSelected());
    box->reject();
    settle();
    EXPECT_EQ(model.calls.back(), "refresh");
    // The level in force does nothing; the stricter one goes at once.
    find<QAbstractButton>(page, "hushwarden.settings.release-protection.requireConfirmation")->click();
    EXPECT_EQ(model.calls.back(), "refresh");
    model.snapshot.releaseProtectionLevel = SecretReleaseProtectionLevel::whileUnlocked;
    model.publish();
    settle();
    find<QAbstractButton>(page, "hushwarden.settings.release-protection.requireConfirmation")->click();
    EXPECT_EQ(model.calls.back(), "level:requireConfirmation");

    // A failed disable: "Try Again" disables again.
    static_cast<PageSwitch*>(find(page, "hushwarden.settings.open-at-login"))->click();
    EXPECT_EQ(model.calls.back(), "openAtLogin:off");
    model.snapshot.launchAtLoginError = "Open at Login could not be changed. <b>denied</b>";
    model.publish();
    settle();
    EXPECT_TRUE(find<QLabel>(page, "hushwarden.settings.open-at-login.error")->text().endsWith(QStringLiteral("<b>denied</b>")));
    saveScreenshots(page, QStringLiteral("settings-login-error"));
    find<QAbstractButton>(page, "hushwarden.settings.open-at-login.retry")->click();
    EXPECT_EQ(model.calls.back(), "openAtLogin:off");

    // Appearance: stored and applied, also when tapped again.
    find<QAbstractButton>(page, "hushwarden.settings.appearance.light")->click();
    find<QAbstractButton>(page, "hushwarden.settings.appearance.light")->click();
    EXPECT_EQ(preferences.values["appearance.preference"], "light");
    EXPECT_EQ(applied, (std::vector<AppAppearance>{AppAppearance::light, AppAppearance::light}));

    find<QAbstractButton>(page, "hushwarden.settings.install-zsh-integration")->click();
    EXPECT_EQ(model.calls.back(), "install");
    EXPECT_EQ(find<QLabel>(page, "value")->text(), QStringLiteral("/home/ana/.config/zsh/.zshrc"));
}

// The Appearance segments by keyboard, as a radio group: Tab stops on the chosen one whichever
// it is (it once always stopped on Dark, the first), an arrow moves to the neighbour and
// chooses it, the setting following, and Tab goes on past the group. A screen reader hears
// each segment as a radio button, the chosen one checked.
TEST_F(Pages, SettingsAppearanceIsOneTabStopAndTheArrowsChoose) {
    struct Case {
        const char* label;
        const char* stored;
        Qt::Key key;
        const char* chosen;  // after the key
    };
    const std::vector<Case> cases{
        {"Right from Dark", "dark", Qt::Key_Right, "light"},
        {"Down from Light", "light", Qt::Key_Down, "system"},
        {"Left from System", "system", Qt::Key_Left, "light"},
        {"Up from Light", "light", Qt::Key_Up, "dark"},
        {"Left at the first end", "dark", Qt::Key_Left, "dark"},
        {"Right at the last end", "system", Qt::Key_Right, "system"},
    };
    FakeSettingsModel model;
    bool shot = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MapPreferences preferences;
        preferences.values["appearance.preference"] = c.stored;
        std::vector<AppAppearance> applied;
        SettingsTab page(model, preferences, /*tracksSettingsWindow=*/true, [&](AppAppearance a) { applied.push_back(a); });
        page.show();
        page.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
        settle();
        const auto segment = [&](const char* option) {
            return find<kit::GlassSegmentButton>(page, ("hushwarden.settings.appearance." + std::string(option)).c_str());
        };
        const auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
            QTest::keyClick(page.focusWidget() != nullptr ? page.focusWidget() : &page, key, modifiers);
            settle();
        };
        const auto readsChecked = [&](const char* option) {
            QAccessibleInterface* radio = QAccessible::queryAccessibleInterface(segment(option));
            EXPECT_EQ(radio->role(), QAccessible::RadioButton) << option;
            EXPECT_EQ(radio->text(QAccessible::Name), segment(option)->text()) << option;
            EXPECT_TRUE(radio->state().checkable) << option;
            return radio->state().checked;
        };
        if (QWidget* focused = page.focusWidget()) focused->clearFocus();

        press(Qt::Key_Tab);
        EXPECT_EQ(page.focusWidget(), segment(c.stored));
        EXPECT_TRUE(readsChecked(c.stored));

        press(c.key);
        EXPECT_EQ(page.focusWidget(), segment(c.chosen));
        EXPECT_EQ(preferences.values["appearance.preference"], c.chosen);
        EXPECT_EQ(applied.size(), std::string(c.stored) == c.chosen ? 0U : 1U);
        for (const char* option : {"dark", "light", "system"}) {
            EXPECT_EQ(readsChecked(option), std::string(option) == c.chosen) << option;
        }
        EXPECT_TRUE(kit::showsKeyboardFocus(segment(c.chosen)));
        if (!shot) {
            kit::GlassSegmentedControl* control = segment(c.chosen)->control();
            ASSERT_TRUE(QTest::qWaitFor([&] { return control->indicatorRect() == QRectF(segment(c.chosen)->geometry()); }));
            saveScreenshots(page, QStringLiteral("settings-appearance-by-keyboard"));
            shot = true;
        }

        press(Qt::Key_Tab);
        EXPECT_EQ(page.focusWidget(), find(page, "hushwarden.settings.accent-tint"));
        press(Qt::Key_Tab, Qt::ShiftModifier);
        EXPECT_EQ(page.focusWidget(), segment(c.chosen));
    }
}

// The release level's segments by keyboard: the arrow onto the looser level asks first, as
// a click does; Cancel keeps the level in force and gives the keyboard back to the segment
// asked about, where Space asks again; the group stays one stop, on the level in force.
TEST_F(Pages, SettingsReleaseLevelByKeyboardAsksBeforeTheLooserLevel) {
    FakeSettingsModel model;
    MapPreferences preferences;
    SettingsTab page(model, preferences, /*tracksSettingsWindow=*/true, [](AppAppearance) {});
    page.show();
    page.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
    settle();
    QWidget* strict = find(page, "hushwarden.settings.release-protection.requireConfirmation");
    QWidget* loose = find(page, "hushwarden.settings.release-protection.whileUnlocked");
    const auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(QApplication::focusWidget(), key, modifiers);
        settle();
    };
    find(page, "hushwarden.settings.accent-tint")->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Tab);
    EXPECT_EQ(page.focusWidget(), strict);

    for (Qt::Key key : {Qt::Key_Right, Qt::Key_Space}) {
        SCOPED_TRACE(key == Qt::Key_Right ? "Right" : "Space");
        model.calls.clear();
        press(key);
        QMessageBox* box = openMessageBox(page, "hushwarden.settings.while-unlocked-confirmation");
        ASSERT_NE(box, nullptr);
        box->reject();
        settle();
        // The offscreen platform activates no window of itself once the alert goes.
        page.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
        EXPECT_EQ(page.focusWidget(), loose);
        EXPECT_TRUE(static_cast<kit::GlassSegmentButton*>(strict)->isSelected());
        EXPECT_EQ(std::count(model.calls.begin(), model.calls.end(), "level:whileUnlocked"), 0);
    }
    // Still one stop: from the segment asked about Shift+Tab leaves the group, and Tab comes
    // back to the level in force.
    press(Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(page.focusWidget(), find(page, "hushwarden.settings.accent-tint"));
    press(Qt::Key_Tab);
    EXPECT_EQ(page.focusWidget(), strict);
}

// The "Device key" row in both kinds, and the way to open a TPM that is there but closed to
// the user, which follows the model.
TEST_F(Pages, SettingsDeviceKeyRow) {
    FakeSettingsModel model;
    model.snapshot.launchAtLoginStatus = LaunchAtLoginServiceStatus::enabled;
    model.snapshot.deviceKeyStorage = DeviceKeyStorageStatus{DeviceKeyProtection::tpm, TpmAvailability::usable};
    MapPreferences preferences;
    SettingsTab page(model, preferences, /*tracksSettingsWindow=*/true, [](AppAppearance) {});
    page.show();
    settle();
    auto* value = find<QLabel>(page, "hushwarden.settings.device-key.value");
    auto* hint = find<QLabel>(page, "hushwarden.settings.device-key.tpm-hint");
    ASSERT_NE(value, nullptr);
    ASSERT_NE(hint, nullptr);
    EXPECT_TRUE(value->isVisible());
    EXPECT_EQ(value->text(), QStringLiteral("Sealed by this computer's TPM"));
    EXPECT_FALSE(hint->isVisible());
    saveScreenshots(page, QStringLiteral("settings-device-key-tpm"));

    model.snapshot.deviceKeyStorage = DeviceKeyStorageStatus{DeviceKeyProtection::file, TpmAvailability::notPermitted};
    model.publish();
    settle();
    EXPECT_EQ(value->text(), QStringLiteral("Stored in a file"));
    EXPECT_TRUE(hint->isVisible());
    EXPECT_TRUE(hint->text().contains(QStringLiteral("tss group")));
    saveScreenshots(page, QStringLiteral("settings-device-key-file"));

    // Nothing known (no backend behind the page): no row at all.
    model.snapshot.deviceKeyStorage = DeviceKeyStorageStatus{};
    model.publish();
    settle();
    EXPECT_FALSE(value->isVisible());
    EXPECT_FALSE(hint->isVisible());
}

TEST_F(Pages, SettingsRelocationAndTheErrorAlert) {
    FakeSettingsModel model;
    model.snapshot.launchAtLoginStatus = LaunchAtLoginServiceStatus::unavailable;
    model.snapshot.canOfferRelocation = true;
    model.snapshot.relocationStatus = ApplicationRelocationStatus::replacementRequired;
    MapPreferences preferences;
    SettingsTab page(model, preferences, /*tracksSettingsWindow=*/false, [](AppAppearance) {});
    page.resize(560, 700);
    page.show();
    settle();
    EXPECT_FALSE(find(page, "hushwarden.settings.open-at-login")->isEnabled());
    EXPECT_FALSE(find(page, "hushwarden.settings.open-at-login.status")->isVisible());
    auto* move = find<QAbstractButton>(page, "hushwarden.settings.move-to-applications");
    EXPECT_EQ(move->text(), QStringLiteral("Replace in ~/Applications"));
    move->click();
    settle();
    auto* confirm = page.findChild<QMessageBox*>();
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->text(), QStringLiteral("Replace the copy in ~/Applications?"));
    for (QAbstractButton* b : confirm->buttons()) {
        if (confirm->buttonRole(b) == QMessageBox::DestructiveRole) b->click();
    }
    settle();
    EXPECT_EQ(model.calls.back(), "relocate:replace");

    // The model's message is shown as it is and "OK" clears it.
    model.error = "Release protection can be changed only after <b>protected variables</b> are available.";
    model.publish();
    settle();
    QMessageBox* alert = openMessageBox(page, "hushwarden.error-alert");
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->textFormat(), Qt::PlainText);
    EXPECT_EQ(alert->text(), QString::fromStdString(*model.error));
    alert->button(QMessageBox::Ok)->click();
    settle();
    EXPECT_FALSE(model.error);
}

// Each alert the settings and terminals pages show names every control, and keys pressed
// without reading never say yes: Return presses the safe default, Escape acts as Cancel, and
// the page takes that path.
TEST_F(Pages, EveryAlertOfSettingsAndTerminalsAnswersReturnAndEscapeSafely) {
    FakeSettingsModel settings;
    settings.snapshot.launchAtLoginStatus = LaunchAtLoginServiceStatus::enabled;
    settings.snapshot.canOfferRelocation = true;
    FakeTerminalModel terminals;
    const ApprovedTerminal kitty = record("Kitty", "/usr/bin/kitty", true);
    terminals.terminals = {kitty};
    terminals.candidate = [](const std::string&) -> ApprovedTerminal {
        throw TerminalDiscoveryError(TerminalDiscoveryError::Code::untrustedSigningIdentity);
    };
    MapPreferences preferences;
    std::unique_ptr<QWidget> page;
    TerminalsTab* terminalsTab = nullptr;
    const auto showSettings = [&](ApplicationRelocationStatus relocation) {
        settings.snapshot.relocationStatus = relocation;
        page = std::make_unique<SettingsTab>(settings, preferences, /*tracksSettingsWindow=*/false, [](AppAppearance) {});
        page->show();
        settle();
    };
    const auto showTerminals = [&] {
        auto tab = std::make_unique<TerminalsTab>(
            terminals, /*isEmbedded=*/true, context(),
            [](QWidget*, std::function<void(std::optional<std::string>)> chosen) { chosen("/bin/sh"); });
        terminalsTab = tab.get();
        page = std::move(tab);
        page->resize(720, 620);
        page->show();
        settle();
    };
    const auto click = [&](const char* name) {
        auto* button = find<QAbstractButton>(*page, name);
        ASSERT_NE(button, nullptr) << name;
        button->click();
    };
    struct Case {
        const char* alert;
        std::function<void()> open;
        std::string defaultButton;
        std::function<bool()> answered;  // the page is back where it was before the alert
    };
    const std::vector<Case> cases{
        {"Allow shell releases while this computer is unlocked?",
         [&] {
             showSettings(ApplicationRelocationStatus::replacementRequired);
             click("hushwarden.settings.release-protection.whileUnlocked");
         },
         "Cancel",
         [&] {
             return !find<kit::GlassSegmentButton>(*page, "hushwarden.settings.release-protection.whileUnlocked")
                         ->isSelected();
         }},
        {"Replace the copy in ~/Applications?",
         [&] {
             showSettings(ApplicationRelocationStatus::replacementRequired);
             click("hushwarden.settings.move-to-applications");
         },
         "Cancel", [] { return true; }},
        {"Move Hushwarden to ~/Applications?",
         [&] {
             showSettings(ApplicationRelocationStatus::readyToInstall);
             click("hushwarden.settings.move-to-applications");
         },
         "Cancel", [] { return true; }},
        {"Open at Login could not be changed.",
         [&] {
             showSettings(ApplicationRelocationStatus::replacementRequired);
             settings.error = "Open at Login could not be changed.";
             settings.publish();
         },
         "OK", [&] { return !settings.error; }},
        {"New local zsh sessions from this app will no longer be able to request protected values.",
         [&] {
             showTerminals();
             const std::optional<RowSwitch> row = switchOfRow(*page, kitty);
             ASSERT_TRUE(row);
             const QRect rect = row->list->visualRect(row->row);
             QTest::mouseClick(row->list->viewport(), Qt::LeftButton, {}, QPoint(rect.left() + 20, rect.center().y()));
             settle();
             click("hushwarden.approved-terminals.remove");
         },
         "Cancel", [&] { return !terminalsTab->presenter().pendingRemoval(); }},
        {sentence(TerminalDiscoveryError::Code::untrustedSigningIdentity),
         [&] {
             showTerminals();
             click("hushwarden.approved-terminals.add");
         },
         "OK", [&] { return !terminalsTab->presenter().importError(); }},
    };
    for (const Case& c : cases) {
        for (const Qt::Key key : {Qt::Key_Escape, Qt::Key_Return}) {
            SCOPED_TRACE(std::string(c.alert) + (key == Qt::Key_Escape ? ", Escape" : ", Return"));
            c.open();
            QMessageBox* box = testing::openAlert();
            ASSERT_NE(box, nullptr);
            EXPECT_TRUE(box->text().startsWith(QString::fromUtf8(c.alert))) << box->text().toStdString();
            const auto calls = std::pair(settings.calls, terminals.calls);
            testing::expectAlertAnswers(*box, key, c.defaultButton);
            EXPECT_TRUE(QTest::qWaitFor(c.answered));
            EXPECT_EQ(std::pair(settings.calls, terminals.calls), calls);  // nothing asked of the models
            page.reset();
        }
    }
}

// ---------------------------------------------------------------------------------
// Onboarding, from a first launch to an approved xterm

constexpr const char* kXterm = "/usr/bin/xterm";

TEST_F(Pages, OnboardingFromFirstLaunchToAnApprovedXterm) {
    if (::access(kXterm, X_OK) != 0) GTEST_SKIP() << "xterm is not installed";
    // A data folder of our own holding the terminal's desktop entry, searched by the
    // landed discovery exactly as it searches the system's.
    hushwarden::testing::TempDirectory data;
    hushwarden::testing::makeDirectory(data / "applications", 0755);
    hushwarden::testing::writeFile(data / "applications/debian-xterm.desktop",
                                   "[Desktop Entry]\nType=Application\nName=XTerm <i>dev</i>\nExec=xterm\n", 0644);
    ::chmod(data.path().c_str(), 0755);
    const TerminalDiscovery discovery(std::vector<KnownTerminal>{{"debian-xterm", kXterm}});

    FakeTerminalModel model;
    model.shellInstalled = false;
    model.discover = [&] { return discovery.installedTerminals(data.path(), "/nonexistent-home", ""); };
    model.candidate = [&](const std::string& path) { return discovery.approvedTerminal(path, true); };
    model.reloadApprovedTerminals();  // the model's start-up scan
    ASSERT_EQ(model.terminals.size(), 1u);

    QWidget window;
    window.resize(760, 580);
    FirstLaunchOnboardingView onboarding(model, context(), [](QWidget*, std::function<void(std::optional<std::string>)> chosen) { chosen(std::nullopt); });
    window.show();
    PageSheet* sheet = new PageSheet(&onboarding, FirstLaunchOnboardingView::size(), &window);
    (void)sheet;
    settle();
    EXPECT_EQ(find(onboarding, "hushwarden.onboarding.step-indicator")->accessibleName(),
              QStringLiteral("Setup step 1 of 3: Welcome"));
    saveScreenshots(window, QStringLiteral("onboarding-welcome"));

    QTest::keyClick(&onboarding, Qt::Key_Return);  // Continue
    settle();
    EXPECT_EQ(onboarding.step(), OnboardingStep::shellIntegration);
    EXPECT_NE(find(onboarding, "hushwarden.onboarding.not-now"), nullptr);
    saveScreenshots(window, QStringLiteral("onboarding-shell"));
    find<QAbstractButton>(onboarding, "hushwarden.onboarding.install-zsh")->click();
    settle();
    EXPECT_EQ(find<QAbstractButton>(onboarding, "hushwarden.onboarding.install-zsh")->text(), QStringLiteral("Installed"));
    EXPECT_FALSE(find(onboarding, "hushwarden.onboarding.install-zsh")->isEnabled());
    find<QAbstractButton>(onboarding, "hushwarden.onboarding.next")->click();
    settle();
    EXPECT_EQ(onboarding.step(), OnboardingStep::approvedTerminals);
    EXPECT_TRUE(find<QLabel>(onboarding, "hushwarden.onboarding.approved-count")->text().startsWith(QStringLiteral("0 terminal apps approved")));
    saveScreenshots(window, QStringLiteral("onboarding-terminals"));

    // The discovered xterm: its desktop name shown as text, then reviewed and approved.
    const ApprovedTerminal xterm = model.terminals.front();
    EXPECT_EQ(xterm.path, kXterm);
    auto toggle = switchOfRow(onboarding, xterm, "hushwarden.onboarding.terminals.list");
    ASSERT_TRUE(toggle);
    EXPECT_EQ(toggle->row.data().toString(), QStringLiteral("XTerm <i>dev</i>"));
    toggle->click();
    settle();
    EXPECT_TRUE(model.calls.back() == "install");  // nothing asked before the review
    QWidget* authority = window.findChild<QWidget*>(QStringLiteral("hushwarden.terminal-approval.authority"));
    ASSERT_NE(authority, nullptr);
    EXPECT_EQ(authority->findChild<QLabel*>(QStringLiteral("value"))->text(), QStringLiteral("System"));
    saveScreenshots(window, QStringLiteral("onboarding-review"));
    window.findChild<QAbstractButton*>(QStringLiteral("hushwarden.terminal-approval.approve"))->click();
    settle();
    EXPECT_EQ(model.calls.back(), "approve:XTerm <i>dev</i>");
    EXPECT_TRUE(model.terminals.front().isEnabled);
    EXPECT_TRUE(switchOfRow(onboarding, xterm, "hushwarden.onboarding.terminals.list")->isChecked());
    EXPECT_EQ(find<QLabel>(onboarding, "hushwarden.onboarding.approved-count")->text(),
              QStringLiteral("1 terminal app approved"));
    saveScreenshots(window, QStringLiteral("onboarding-approved"));
    // The keyboard is not lost with the row and the review that had it: it stays in the sheet.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.focusWidget() != nullptr; }));
    EXPECT_TRUE(onboarding.isAncestorOf(window.focusWidget()));

    // "Review Terminal Apps…" opens the full page in a sheet, which its Done closes.
    find<QAbstractButton>(onboarding, "hushwarden.onboarding.review-terminals")->click();
    settle();
    auto* done = window.findChild<QAbstractButton*>(QStringLiteral("hushwarden.approved-terminals.done"));
    ASSERT_NE(done, nullptr);
    saveScreenshots(window, QStringLiteral("onboarding-nested-terminals"));
    done->click();
    settle();
    EXPECT_EQ(window.findChild<QAbstractButton*>(QStringLiteral("hushwarden.approved-terminals.done")), nullptr);

    ASSERT_TRUE(QTest::qWaitFor([&] { return window.focusWidget() != nullptr; }));
    EXPECT_EQ(find<QAbstractButton>(onboarding, "hushwarden.onboarding.finish")->text(), QStringLiteral("Finish Setup"));
    QTest::keyClick(window.focusWidget(), Qt::Key_Return);  // "Finish Setup"
    settle();
    EXPECT_EQ(model.calls.back(), "complete");
    EXPECT_EQ(model.preferences["firstLaunchOnboarding.completedVersion"], 1);
    EXPECT_FALSE(model.presentOnboarding);
    onboarding.setParent(nullptr);  // the sheet owned it; the test's object outlives it
}

// A step is in place at once (its controls take the keyboard); without reduced motion it
// fades and slides in for a moment, with reduced motion it simply stands there.
// The welcome step shows the application's icon (the window icon the application sets)
// above the headline, as a picture a screen reader passes over; without one, no empty frame.
TEST_F(Pages, TheWelcomeStepShowsTheApplicationsIconAboveTheHeadline) {
    QPixmap red(64, 64);
    red.fill(QColor(200, 30, 30));
    // The icon is the application's: the tests after this one start without it, even when an
    // assertion here ends this one early.
    struct NoIconAfter {
        ~NoIconAfter() { QGuiApplication::setWindowIcon(QIcon()); }
    } noIconAfter;
    for (const bool withIcon : {true, false}) {
        SCOPED_TRACE(withIcon);
        QGuiApplication::setWindowIcon(withIcon ? QIcon(red) : QIcon());
        FakeTerminalModel model;
        QWidget window;
        window.resize(760, 580);
        FirstLaunchOnboardingView onboarding(model, context(), [](QWidget*, std::function<void(std::optional<std::string>)> chosen) { chosen(std::nullopt); });
        window.show();
        new PageSheet(&onboarding, FirstLaunchOnboardingView::size(), &window);
        settle();
        QWidget* icon = find(onboarding, "hushwarden.onboarding.welcome.icon");
        EXPECT_EQ(icon != nullptr, withIcon);
        if (icon == nullptr) continue;
        EXPECT_TRUE(icon->isVisible());
        EXPECT_EQ(icon->size(), QSize(58, 58));
        EXPECT_EQ(icon->grab().toImage().pixelColor(29, 29), QColor(200, 30, 30));
        const QWidget* headline = find(onboarding, "hushwarden.onboarding.welcome.headline");
        ASSERT_NE(headline, nullptr);
        EXPECT_LE(icon->mapTo(&onboarding, QPoint(0, icon->height())).y(), headline->mapTo(&onboarding, QPoint()).y());
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(icon);
        ASSERT_NE(accessible, nullptr);
        EXPECT_TRUE(accessible->state().invisible);
        EXPECT_TRUE(accessible->text(QAccessible::Name).isEmpty());
    }
}

TEST_F(Pages, OnboardingStepsArriveInPlaceAndMoveOnlyWithoutReducedMotion) {
    FakeTerminalModel model;
    FirstLaunchOnboardingView onboarding(model, context(), [](QWidget*, std::function<void(std::optional<std::string>)> chosen) { chosen(std::nullopt); });
    onboarding.show();
    settle();
    for (const bool reduceMotion : {true, false}) {
        kit::applyKitReduceMotion(reduceMotion);
        find<QAbstractButton>(onboarding, "hushwarden.onboarding.continue")->click();
        EXPECT_EQ(onboarding.step(), OnboardingStep::shellIntegration);
        EXPECT_TRUE(find(onboarding, "hushwarden.onboarding.install-zsh")->isVisible());
        EXPECT_EQ(kit::transitionRunning(&onboarding), !reduceMotion) << "reduce motion " << reduceMotion;
        if (!reduceMotion) saveTransitionFrames(onboarding, QStringLiteral("onboarding-step-forward"));
        for (QAbstractButton* button : onboarding.findChildren<QAbstractButton*>()) {
            if (button->text() == QStringLiteral("Back") && button->isVisible()) button->click();
        }
        EXPECT_EQ(onboarding.step(), OnboardingStep::welcome);
        EXPECT_EQ(kit::transitionRunning(&onboarding), !reduceMotion);
        EXPECT_TRUE(kit::testing::waitForTransitionsToEnd(&onboarding));
    }
}

TEST_F(Pages, OnboardingBusyAndRequirementStates) {
    FakeTerminalModel model;
    model.canInstall = false;
    model.busy = true;
    model.terminals = {record("Kitty", "/usr/bin/kitty", false)};
    FirstLaunchOnboardingView onboarding(model, context(), [](QWidget*, std::function<void(std::optional<std::string>)> chosen) { chosen(std::nullopt); });
    onboarding.show();
    find<QAbstractButton>(onboarding, "hushwarden.onboarding.continue")->click();
    settle();
    EXPECT_FALSE(find(onboarding, "hushwarden.onboarding.install-zsh")->isEnabled());
    EXPECT_TRUE(find<QLabel>(onboarding, "hushwarden.onboarding.shell-status")->text().contains(QStringLiteral("Installation requires")));
    find<QAbstractButton>(onboarding, "hushwarden.onboarding.not-now")->click();
    settle();
    EXPECT_FALSE(switchOfRow(onboarding, model.terminals.front(), "hushwarden.onboarding.terminals.list")->isEnabled());
    EXPECT_FALSE(find(onboarding, "hushwarden.onboarding.review-terminals")->isEnabled());
    find<QAbstractButton>(onboarding, "hushwarden.onboarding.later")->click();
    EXPECT_EQ(model.calls.back(), "complete");
}


// ---------------------------------------------------------------------------------
// The keyboard and screen readers on onboarding and its sheets

const ProgramFilePicker kNoPicker = [](QWidget*, std::function<void(std::optional<std::string>)> chosen) {
    chosen(std::nullopt);
};

// Onboarding opened over a window that comes on screen after it, as at a first launch.
struct OnboardingWindow {
    explicit OnboardingWindow(FakeTerminalModel& model) {
        window.resize(760, 580);
        view = new FirstLaunchOnboardingView(model, context(), kNoPicker);
        new PageSheet(view, FirstLaunchOnboardingView::size(), &window);
        window.show();
        window.activateWindow();
        settle();
    }
    [[nodiscard]] QWidget* focused() const { return window.focusWidget(); }
    // A key as a person presses it: to whatever has the keyboard.
    void press(Qt::Key key) {
        QTest::keyClick(focused() != nullptr ? focused() : &window, key);
        settle();
    }
    [[nodiscard]] QWidget* named(const char* name) const { return window.findChild<QWidget*>(QString::fromUtf8(name)); }

    QWidget window;
    FirstLaunchOnboardingView* view = nullptr;
};

// Onboarding by keyboard alone: each step puts the keyboard on what it asks for, Return
// presses the focused button or else the step's default one, the review of a terminal opens
// on "Approve Terminal" and Escape cancels it as its Cancel would.
TEST_F(Pages, OnboardingByKeyboardAlone) {
    FakeTerminalModel model;
    model.shellInstalled = false;
    model.terminals = {record("XTerm", "/usr/bin/xterm", false)};
    OnboardingWindow o(model);
    EXPECT_EQ(o.focused(), o.named("hushwarden.onboarding.continue"));

    o.press(Qt::Key_Return);
    EXPECT_EQ(o.view->step(), OnboardingStep::shellIntegration);
    EXPECT_EQ(o.focused(), o.named("hushwarden.onboarding.install-zsh"));
    o.press(Qt::Key_Return);
    EXPECT_EQ(model.calls.back(), "install");
    // The install button is done and disabled: the keyboard goes to "Next", not to "Back".
    ASSERT_TRUE(QTest::qWaitFor([&] { return o.focused() == o.named("hushwarden.onboarding.next"); }));

    o.press(Qt::Key_Return);
    EXPECT_EQ(o.view->step(), OnboardingStep::approvedTerminals);
    QWidget* list = o.named("hushwarden.onboarding.terminals.list");
    EXPECT_EQ(o.focused(), list);
    o.press(Qt::Key_Right);
    o.press(Qt::Key_Space);
    EXPECT_EQ(o.focused(), o.named("hushwarden.terminal-approval.approve"));
    o.press(Qt::Key_Escape);
    EXPECT_EQ(o.named("hushwarden.terminal-approval.approve"), nullptr);
    EXPECT_FALSE(model.terminals.front().isEnabled);
    EXPECT_EQ(o.focused(), list);

    o.press(Qt::Key_Space);
    ASSERT_NE(o.named("hushwarden.terminal-approval.approve"), nullptr);
    o.press(Qt::Key_Return);
    EXPECT_EQ(model.calls.back(), "approve:XTerm");
    EXPECT_TRUE(model.terminals.front().isEnabled);
    ASSERT_TRUE(QTest::qWaitFor([&] { return o.focused() == list; }));
    saveScreenshots(o.window, QStringLiteral("onboarding-keyboard-approved"));
    o.press(Qt::Key_Return);  // "Finish Setup", the default button
    EXPECT_EQ(model.calls.back(), "complete");
}

// Tab goes through a step, and through each sheet over it, as a person reads it: the header,
// the step's controls, the footer.
TEST_F(Pages, OnboardingTabOrderFollowsTheReadingOrder) {
    FakeTerminalModel model;
    model.shellInstalled = false;
    model.terminals = {record("XTerm", "/usr/bin/xterm", false)};
    OnboardingWindow o(model);
    const auto clicking = [&o](const char* button) {
        return [&o, button] {
            static_cast<QAbstractButton*>(o.named(button))->click();
            settle();
        };
    };
    struct Case {
        const char* where;
        std::function<void()> reach;  // from the case before
        std::vector<const char*> order;
    };
    const std::vector<Case> cases{
        {"connect zsh", [&o] { o.press(Qt::Key_Return); },
         {"hushwarden.onboarding.later", "hushwarden.onboarding.install-zsh", "hushwarden.onboarding.back",
          "hushwarden.onboarding.not-now"}},
        {"choose terminals", clicking("hushwarden.onboarding.not-now"),
         {"hushwarden.onboarding.later", "hushwarden.onboarding.terminals.list",
          "hushwarden.onboarding.review-terminals", "hushwarden.onboarding.back", "hushwarden.onboarding.finish"}},
        {"the review of a terminal",
         [&o] {
             o.named("hushwarden.onboarding.terminals.list")->setFocus(Qt::TabFocusReason);
             o.press(Qt::Key_Right);
             o.press(Qt::Key_Space);
         },
         {"hushwarden.terminal-approval.facts", "hushwarden.terminal-approval.cancel",
          "hushwarden.terminal-approval.approve"}},
        {"Review Terminal Apps…",
         [&o, clicking] {
             o.press(Qt::Key_Escape);
             clicking("hushwarden.onboarding.review-terminals")();
         },
         {"hushwarden.approved-terminals.list", "hushwarden.approved-terminals.add",
          "hushwarden.approved-terminals.refresh", "hushwarden.approved-terminals.done"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        c.reach();
        // Once round from the first control, noting each named one the keyboard reaches.
        ASSERT_NE(o.named(c.order.front()), nullptr);
        o.named(c.order.front())->setFocus(Qt::TabFocusReason);
        std::vector<std::string> reached;
        for (int i = 0; i < 16 && (reached.empty() || reached.back() != c.order.back()); ++i) {
            const std::string name = o.focused()->objectName().toStdString();
            if (std::find(c.order.begin(), c.order.end(), name) != c.order.end()) reached.push_back(name);
            o.press(Qt::Key_Tab);
        }
        EXPECT_EQ(reached, std::vector<std::string>(c.order.begin(), c.order.end()));
    }
}

// Each sheet over onboarding, and the review on the approvals page, takes Return for its
// default button and Escape as its Cancel.
TEST_F(Pages, TheOnboardingSheetsTakeReturnAndEscape) {
    struct Case {
        const char* sheet;
        bool onThePage;  // the approvals page's own review, else over onboarding
        std::function<void(OnboardingWindow&)> open;
        Qt::Key key;
        std::string lastCall;  // what the model heard last; "" for nothing
        const char* gone;      // the control that goes with the sheet; onboarding's own goes with the window
    };
    const auto toTerminals = [](OnboardingWindow& o) {
        o.press(Qt::Key_Return);
        find<QAbstractButton>(*o.view, "hushwarden.onboarding.not-now")->click();
        settle();
    };
    const auto reviewTerminalApps = [toTerminals](OnboardingWindow& o) {
        toTerminals(o);
        find<QAbstractButton>(*o.view, "hushwarden.onboarding.review-terminals")->click();
        settle();
    };
    const std::vector<Case> cases{
        {"Review Terminal Apps…", false, reviewTerminalApps, Qt::Key_Return, "", "hushwarden.approved-terminals.done"},
        {"Review Terminal Apps…", false, reviewTerminalApps, Qt::Key_Escape, "", "hushwarden.approved-terminals.done"},
        {"the approvals page's review", true, {}, Qt::Key_Return, "approve:XTerm", "hushwarden.terminal-approval.approve"},
        {"the approvals page's review", true, {}, Qt::Key_Escape, "", "hushwarden.terminal-approval.approve"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sheet) + (c.key == Qt::Key_Return ? ", Return" : ", Escape"));
        FakeTerminalModel model;
        model.shellInstalled = false;
        model.terminals = {record("XTerm", "/usr/bin/xterm", false)};
        if (c.onThePage) {
            QWidget window;
            window.resize(760, 620);
            auto* page = new TerminalsTab(model, /*isEmbedded=*/true, context(), kNoPicker, &window);
            page->resize(760, 620);
            window.show();
            settle();
            switchOfRow(*page, model.terminals.front())->click();
            settle();
            ASSERT_NE(window.findChild<QWidget*>(QString::fromUtf8(c.gone)), nullptr);
            EXPECT_EQ(window.focusWidget(), window.findChild<QWidget*>(QString::fromUtf8(c.gone)));
            QTest::keyClick(window.focusWidget(), c.key);
            settle();
            EXPECT_EQ(window.findChild<QWidget*>(QString::fromUtf8(c.gone)), nullptr);
            EXPECT_EQ(model.calls.empty() ? std::string() : model.calls.back(), c.lastCall);
            continue;
        }
        OnboardingWindow o(model);
        c.open(o);
        if (c.gone != nullptr) {
            ASSERT_NE(o.named(c.gone), nullptr);
        }
        o.press(c.key);
        if (c.gone != nullptr) {
            EXPECT_EQ(o.named(c.gone), nullptr);
        }
        EXPECT_EQ(model.calls.empty() ? std::string() : model.calls.back(), c.lastCall);
    }
}

// Setup is not put off for good by a stray key: Escape on any step leaves the step, the
// keyboard and the completion as they were; only its own buttons end it.
TEST_F(Pages, EscapeOnOnboardingDoesNothing) {
    FakeTerminalModel model;
    model.shellInstalled = false;
    model.terminals = {record("XTerm", "/usr/bin/xterm", false)};
    OnboardingWindow o(model);
    for (const OnboardingStep step :
         {OnboardingStep::welcome, OnboardingStep::shellIntegration, OnboardingStep::approvedTerminals}) {
        SCOPED_TRACE(static_cast<int>(step));
        if (step == OnboardingStep::approvedTerminals) {
            find<QAbstractButton>(*o.view, "hushwarden.onboarding.not-now")->click();
            settle();
        } else if (step == OnboardingStep::shellIntegration) {
            o.press(Qt::Key_Return);
        }
        ASSERT_EQ(o.view->step(), step);
        QWidget* const focused = o.focused();
        const std::size_t calls = model.calls.size();
        o.press(Qt::Key_Escape);
        EXPECT_EQ(o.view->step(), step);
        EXPECT_EQ(o.focused(), focused);
        EXPECT_EQ(model.calls.size(), calls);
        EXPECT_TRUE(model.presentOnboarding);
        EXPECT_TRUE(o.view->isVisible());
    }
}

// A screen reader walking onboarding at each of its steps and states, the sheets over it and
// the alerts it and the approvals page show, finds a name on every control.
TEST_F(Pages, EveryControlOfOnboardingItsSheetsAndAlertsHasAnAccessibleName) {
    struct Case {
        const char* state;
        std::function<void(FakeTerminalModel&)> prepare;
        // Brings the onboarding there and returns what to walk: the window, or an alert.
        std::function<QWidget*(OnboardingWindow&, FakeTerminalModel&)> reach;
    };
    const auto window = [](OnboardingWindow& o, FakeTerminalModel&) -> QWidget* { return &o.window; };
    const auto step = [](int returns) {
        return [returns](OnboardingWindow& o, FakeTerminalModel&) -> QWidget* {
            for (int i = 0; i < returns; ++i) o.press(Qt::Key_Return);
            return &o.window;
        };
    };
    const auto installed = [](FakeTerminalModel& m) { m.shellInstalled = true; };
    const auto alert = [](const char* name) {
        return [name](const QWidget& root) -> QWidget* { return openMessageBox(root, name); };
    };
    const std::vector<Case> cases{
        {"welcome", {}, window},
        {"connect zsh, to install", {}, step(1)},
        {"connect zsh, installed", installed, step(1)},
        {"choose terminals, with a row", installed, step(2)},
        {"choose terminals, none found", [installed](FakeTerminalModel& m) { installed(m); m.terminals.clear(); }, step(2)},
        {"choose terminals, not loaded",
         [installed](FakeTerminalModel& m) {
             installed(m);
             m.loadError = "The approvals could not be read.";
         },
         step(2)},
        {"the review of a terminal", installed,
         [step](OnboardingWindow& o, FakeTerminalModel& m) -> QWidget* {
             step(2)(o, m);
             o.press(Qt::Key_Right);
             o.press(Qt::Key_Space);
             return o.named("hushwarden.terminal-approval.approve") != nullptr ? &o.window : nullptr;
         }},
        {"Review Terminal Apps…", installed,
         [step](OnboardingWindow& o, FakeTerminalModel& m) -> QWidget* {
             step(2)(o, m);
             find<QAbstractButton>(*o.view, "hushwarden.onboarding.review-terminals")->click();
             settle();
             return &o.window;
         }},
        {"an error alert", {},
         [alert](OnboardingWindow& o, FakeTerminalModel& m) -> QWidget* {
             m.error = "The terminal list is locked.";
             m.publish();
             return alert("hushwarden.error-alert")(*o.view);
         }},
        {"the removal confirmation", installed,
         [step, alert](OnboardingWindow& o, FakeTerminalModel& m) -> QWidget* {
             m.terminals.front().isEnabled = true;
             step(2)(o, m);
             find<QAbstractButton>(*o.view, "hushwarden.onboarding.review-terminals")->click();
             settle();
             auto* list = o.window.findChild<QListView*>(QStringLiteral("hushwarden.approved-terminals.list"));
             QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(0, 0)).center());
             settle();
             o.window.findChild<QToolButton*>(QStringLiteral("hushwarden.approved-terminals.remove"))->click();
             return alert("hushwarden.approved-terminals.remove-confirmation")(*list);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        FakeTerminalModel model;
        model.shellInstalled = false;
        model.terminals = {record("XTerm", "/usr/bin/xterm", false)};
        if (c.prepare) c.prepare(model);
        OnboardingWindow o(model);
        QWidget* root = c.reach(o, model);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(testing::unnamedControls(root), std::vector<std::string>());
    }
}
}  // namespace
}  // namespace hushwarden
