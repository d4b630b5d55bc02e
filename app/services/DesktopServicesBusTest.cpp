// Runs under dbus-run-session: a private session bus on which the test starts its own
// notification server and settings portal.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QThread>
#include <QVariantMap>
#include <QWindow>

#include <gtest/gtest.h>

#include "app/services/DesktopNotificationCenter.h"
#include "app/services/NotificationCoordinators.h"
#include "app/services/QtDesktopServices.h"
#include "platform/desktop/DesktopColorSchemeSetting.h"
#include "platform/desktop/FreedesktopNotifications.h"

namespace hushwarden {
namespace {

// What the notification server was asked to do.
struct ServerLog {
    struct Shown {
        uint id;
        uint replaces;
        QString summary;
        QString body;
        QStringList actions;
    };
    std::mutex mutex;
    std::vector<Shown> shown;
    std::vector<uint> closed;

    std::vector<Shown> shownCopy() {
        std::lock_guard lock(mutex);
        return shown;
    }
    std::vector<uint> closedCopy() {
        std::lock_guard lock(mutex);
        return closed;
    }
};

class NotificationServer final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    explicit NotificationServer(ServerLog& log) : log_(log) {}

public slots:
    uint Notify(const QString&, uint replacesId, const QString&, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap&, int) {
        std::lock_guard lock(log_.mutex);
        const uint id = replacesId != 0 ? replacesId : ++next_;
        log_.shown.push_back({id, replacesId, summary, body, actions});
        return id;
    }
    void CloseNotification(uint id) {
        {
            std::lock_guard lock(log_.mutex);
            log_.closed.push_back(id);
        }
        emit NotificationClosed(id, 3);
    }
    QStringList GetCapabilities() { return {"actions", "body", "sound"}; }
    void click(uint id) { emit ActionInvoked(id, QStringLiteral("default")); }

signals:
    void ActionInvoked(uint id, const QString& actionKey);
    void NotificationClosed(uint id, uint reason);

private:
    ServerLog& log_;
    uint next_ = 0;
};

// The settings portal, answering the colour scheme through Read only (as older portals
// do) with the value wrapped twice.
class SettingsPortal final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    std::atomic<uint> scheme{1};

    // The desktop changes a setting: the new answer, then the signal, as the portal does.
    // Call on the portal's thread.
    void change(const QString& ns, const QString& key, uint value) {
        if (ns == "org.freedesktop.appearance" && key == "color-scheme") scheme = value;
        emit SettingChanged(ns, key, QDBusVariant(QVariant::fromValue(value)));
    }

public slots:
    QDBusVariant Read(const QString& ns, const QString& key) {
        if (ns != "org.freedesktop.appearance" || key != "color-scheme") return QDBusVariant(QVariant());
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme.load()))));
    }

signals:
    void SettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);
};

// A server on a connection of its own in a thread of its own, so the test's blocking
// calls from the main thread are answered.
template <class Server>
class ServerThread final : public QThread {
public:
    ServerThread(QString service, QString path, std::function<Server*()> make)
        : service_(std::move(service)), path_(std::move(path)), make_(std::move(make)) {}
    ~ServerThread() override { stop(); }

    bool startAndWait() {
        start();
        std::unique_lock lock(mutex_);
        return readyChanged_.wait_for(lock, std::chrono::seconds(5), [&] { return ready_.load(); }) && registered_;
    }
    void stop() {
        if (!isRunning()) return;
        quit();
        wait();
    }
    Server* server() const { return server_; }

protected:
    void run() override {
        const QString name = "server-" + service_;
        {
            QDBusConnection connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
            Server* server = make_();
            server_ = server;
            registered_ = connection.registerObject(path_, server, QDBusConnection::ExportAllSlots |
                                                                       QDBusConnection::ExportAllSignals) &&
                          connection.registerService(service_);
            {
                const std::lock_guard lock(mutex_);
                ready_ = true;
            }
            readyChanged_.notify_all();
            exec();
            connection.unregisterService(service_);
            connection.unregisterObject(path_);
            server_ = nullptr;
            delete server;
        }
        QDBusConnection::disconnectFromBus(name);
    }

private:
    QString service_;
    QString path_;
    std::function<Server*()> make_;
    std::atomic<Server*> server_{nullptr};
    std::mutex mutex_;
    std::condition_variable readyChanged_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> registered_{false};
};

// Time that moves only when the test says so.
class ManualClock final : public NotificationClock {
public:
    explicit ManualClock(Date start) : now_(start) {}
    Date now() const override { return now_; }
    void wakeAt(std::optional<Date> at, std::function<void()> wake) override {
        at_ = at;
        wake_ = std::move(wake);
    }
    void advanceTo(Date date) {
        now_ = date;
        if (at_ && !(now_ < *at_) && wake_) {
            at_.reset();
            auto wake = wake_;
            wake();
        }
    }
    std::optional<Date> armedAt() const { return at_; }

private:
    Date now_;
    std::optional<Date> at_;
    std::function<void()> wake_;
};

// Runs the event loop until done() holds, for at most five seconds.
template <class Predicate>
bool spinUntil(Predicate done) {
    return QTest::qWaitFor(done, 5000);
}

const Date kNow = Date::fromSecondsSince1970(1772452800);  // 2026-03-02 12:00:00 UTC

class Notifications : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.startAndWait()) << "the private bus must be up (run under dbus-run-session)";
        busClient.emplace();
        center.emplace(*busClient, clock);
    }
    void TearDown() override {
        center.reset();
        busClient.reset();
    }

    ServerLog log;
    ServerThread<NotificationServer> server{"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                            [this] { return new NotificationServer(log); }};
    std::optional<FreedesktopNotifications> busClient;
    ManualClock clock{kNow};
    std::optional<DesktopNotificationCenter> center;
};

TEST_F(Notifications, ReleaseNoticesAreSentEachAsANewNotification) {
    EXPECT_EQ(center->authorizationStatus(), NotificationAuthorizationStatus::authorized);
    WhileUnlockedReleaseNotificationCoordinator coordinator(*center);
    coordinator.notifyReleasePrepared();
    coordinator.notifyReleasePrepared();
    const auto shown = log.shownCopy();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].summary, "Protected variable release prepared");
    EXPECT_EQ(shown[0].replaces, 0u);
    EXPECT_EQ(shown[1].replaces, 0u);
    EXPECT_NE(shown[0].id, shown[1].id);
    EXPECT_TRUE(shown[0].actions.contains("default"));
    const auto delivered = center->deliveredIdentifiers();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_TRUE(delivered[0].starts_with("com.hushwarden.Hushwarden.release.while-unlocked."));
}

TEST_F(Notifications, TheSameIdentifierReplacesAndAPrefixWithdraws) {
    center->add({"com.hushwarden.Hushwarden.test.a", "first", "body", true, std::nullopt});
    center->add({"com.hushwarden.Hushwarden.test.a", "second", "body", true, std::nullopt});
    center->add({"com.hushwarden.Hushwarden.test.b", "other", "body", true, std::nullopt});
    center->add({"com.hushwarden.Hushwarden.keep", "kept", "body", true, std::nullopt});
    auto shown = log.shownCopy();
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[1].replaces, shown[0].id) << "replaced in place on the screen";
    EXPECT_EQ(shown[1].summary, "second");

    center->removeDeliveredNotifications("com.hushwarden.Hushwarden.test.");
    const auto closed = log.closedCopy();
    EXPECT_EQ(closed.size(), 2u);
    EXPECT_EQ(center->deliveredIdentifiers(), std::vector<std::string>{"com.hushwarden.Hushwarden.keep"});
}

TEST_F(Notifications, RemindersWaitForTheClockAndAreWithdrawnByPrefix) {
    SecretExpirationNotificationCoordinator coordinator(*center);
    const unicode::Calendar utc = *unicode::Calendar::inTimeZone("UTC");
    SecretMetadata record;
    record.id = Uuid::random();
    record.name = "TOKEN";
    record.expiresAt = kNow.addingSeconds(86400 + 3600.2);
    const std::vector<SecretMetadata> secrets{record};
    center->add({"com.hushwarden.Hushwarden.other.pending", "other", "b", true, kNow.addingSeconds(7200)});

    coordinator.scheduleReconciliation(secrets, false, 1, kNow, utc);
    EXPECT_EQ(center->pendingRequests().size(), 3u);
    EXPECT_TRUE(log.shownCopy().empty()) << "nothing is due yet";
    EXPECT_EQ(clock.armedAt(), kNow.addingSeconds(3601)) << "the first reminder, rounded up to the second";

    clock.advanceTo(kNow.addingSeconds(3601));
    auto shown = log.shownCopy();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].summary, "Protected variable expires tomorrow");
    EXPECT_EQ(center->pendingRequests().size(), 2u);

    // The list changed: the variable is gone. Its last reminder is withdrawn; what is not
    // ours to reconcile stays pending.
    coordinator.scheduleReconciliation({}, false, 2, clock.now(), utc);
    const auto pending = center->pendingRequests();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].identifier, "com.hushwarden.Hushwarden.other.pending");
    clock.advanceTo(kNow.addingSeconds(3 * 86400));
    shown = log.shownCopy();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].summary, "other");
}

TEST_F(Notifications, AClickReachesTheApplicationWithTheIdentifier) {
    std::string clicked;
    center->onActivated = [&](const std::string& identifier) { clicked = identifier; };
    center->add({"com.hushwarden.Hushwarden.expiration.slot.0", "t", "b", true, std::nullopt});
    const uint id = log.shownCopy().at(0).id;
    // The bus installs the client's signal match on its own time: click until it arrives.
    int turns = 0;
    EXPECT_TRUE(spinUntil([&] {
        if (turns++ % 25 == 0) QMetaObject::invokeMethod(server.server(), [s = server.server(), id] { s->click(id); });
        return !clicked.empty();
    }));
    EXPECT_EQ(clicked, "com.hushwarden.Hushwarden.expiration.slot.0");
}

TEST_F(Notifications, WithoutAServerNothingIsPostedAndNothingIsReported) {
    server.stop();
    ASSERT_TRUE(spinUntil([&] { return !busClient->isAvailable(); }));
    EXPECT_EQ(center->authorizationStatus(), NotificationAuthorizationStatus::denied);
    WhileUnlockedReleaseNotificationCoordinator coordinator(*center);
    EXPECT_NO_THROW(coordinator.notifyReleasePrepared());
    EXPECT_THROW(center->add({"com.hushwarden.Hushwarden.x", "t", "b", true, std::nullopt}), std::runtime_error);
    EXPECT_TRUE(center->deliveredIdentifiers().empty());
}

TEST(SystemClock, WakesOnTheEventLoopAndALaterCallWins) {
    SystemNotificationClock clock;
    int first = 0;
    int second = 0;
    clock.wakeAt(clock.now().addingSeconds(0.02), [&] { ++first; });
    clock.wakeAt(clock.now().addingSeconds(0.05), [&] { ++second; });
    EXPECT_TRUE(spinUntil([&] { return second == 1; }));
    EXPECT_EQ(first, 0);
    clock.wakeAt(std::nullopt, [&] { ++second; });
    // A wake armed for "now" by mistake would come before a timer of the event loop that
    // was started after it.
    bool later = false;
    QTimer::singleShot(50, [&] { later = true; });
    EXPECT_TRUE(spinUntil([&] { return later; }));
    EXPECT_EQ(second, 1) << "nothing armed, nothing fires";
}

TEST(ColorScheme, ReadFromTheSettingsPortal) {
    EXPECT_EQ(DesktopColorSchemeSetting::read(), std::nullopt) << "no portal yet";
    EXPECT_EQ(desktopColorSchemePreference(), std::nullopt);

    SettingsPortal* portal = nullptr;
    ServerThread<SettingsPortal> thread("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                        [&] { return portal = new SettingsPortal; });
    ASSERT_TRUE(thread.startAndWait());
    EXPECT_EQ(DesktopColorSchemeSetting::read(), 1u);
    EXPECT_EQ(desktopColorSchemePreference(), SystemColorSchemePreference::preferDark);
    portal->scheme = 2;
    EXPECT_EQ(desktopColorSchemePreference(), SystemColorSchemePreference::preferLight);
    portal->scheme = 7;
    EXPECT_EQ(DesktopColorSchemeSetting::read(), std::nullopt) << "not a documented value";
}

TEST(ColorScheme, SystemFollowsTheDesktopWhileRunningAndAFixedChoiceDoesNot) {
    SettingsPortal* portal = nullptr;
    ServerThread<SettingsPortal> thread("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                        [&] { return portal = new SettingsPortal; });
    ASSERT_TRUE(thread.startAndWait());
    const auto desktopSets = [&](const char* key, uint value) {
        QMetaObject::invokeMethod(portal, [portal, key, value] { portal->change("org.freedesktop.appearance", key, value); },
                                  Qt::QueuedConnection);
    };

    AppAppearance chosen = AppAppearance::system;
    std::vector<std::optional<SystemColorSchemePreference>> applied;
    SystemAppearanceFollower follower([&] { return chosen; }, [&](auto system) { applied.push_back(system); });
    ASSERT_TRUE(follower.isListening());
    // Every colour-scheme change the application hears, whatever is chosen: once this one
    // has seen a signal, the follower on the same connection has too.
    std::vector<std::optional<std::uint32_t>> heard;
    DesktopColorSchemeWatcher watcher;
    QObject::connect(&watcher, &DesktopColorSchemeWatcher::changed, [&](auto value) { heard.push_back(value); });

    desktopSets("accent-color", 3);  // another setting of the same namespace
    desktopSets("color-scheme", 2);
    ASSERT_TRUE(spinUntil([&] { return heard.size() == 1; }));
    EXPECT_EQ(heard.back(), 2u);
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied.back(), SystemColorSchemePreference::preferLight);
    EXPECT_EQ(desktopColorSchemePreference(), SystemColorSchemePreference::preferLight) << "a later read agrees";

    chosen = AppAppearance::dark;
    desktopSets("color-scheme", 1);
    ASSERT_TRUE(spinUntil([&] { return heard.size() == 2; }));
    EXPECT_EQ(applied.size(), 1u) << "a fixed appearance ignores the desktop";

    chosen = AppAppearance::system;
    desktopSets("color-scheme", 1);
    desktopSets("color-scheme", 7);
    ASSERT_TRUE(spinUntil([&] { return heard.size() == 4; }));
    ASSERT_EQ(applied.size(), 3u);
    EXPECT_EQ(applied[1], SystemColorSchemePreference::preferDark);
    EXPECT_EQ(applied[2], std::nullopt) << "an undocumented value reads as no answer";
}

TEST(Focus, FindsAStampedWindowThroughQt) {
    QWindow settings;
    stampAppWindow(settings, AppWindowRole::settings);
    QWindow hidden;
    stampAppWindow(hidden, AppWindowRole::management);
    settings.show();
    QtAppWindowSystem system;
    const auto windows = system.windows();
    const auto index = AppWindowFocusPolicy::candidateIndex(AppWindowRole::settings, windows);
    ASSERT_TRUE(index.has_value());
    EXPECT_FALSE(AppWindowFocusPolicy::candidateIndex(AppWindowRole::management, windows).has_value())
        << "a hidden window is not chosen";
    WindowFocus focus(system);
    focus.requestAppWindowFocus(AppWindowRole::settings);
    EXPECT_TRUE(spinUntil([&] { return QGuiApplication::focusWindow() == &settings; }));
}

}  // namespace
}  // namespace hushwarden

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "DesktopServicesBusTest.moc"
