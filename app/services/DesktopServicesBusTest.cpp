// Runs under dbus-run-session: a private session bus on which the test starts its own
// notification server and settings portal.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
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
#include "app/services/ScheduledReminderCenter.h"
#include "platform/desktop/DesktopSettings.h"
#include "platform/desktop/FreedesktopNotifications.h"
#include "app/work/BackgroundWork.h"
#include "platform/session/SystemdUserTimers.h"

namespace hushwarden {
namespace {

// What the notification server was asked to do.
struct ServerLog {
    // One Notify call: id is what the server answered, replaces what the caller passed. The two
    // are equal when a notice took the place of an older one, and replaces is 0 for a new one.
    struct Shown {
        uint id;
        uint replaces;
        QString summary;
        QString body;
        QStringList actions;
    };
    // Guards both lists: the server's slots fill them on its own thread while the test reads them
    // from the main thread.
    std::mutex mutex;
    std::vector<Shown> shown;
    std::vector<uint> closed;

    // Returns a copy, so a test can look through it without holding the lock and without the list
    // growing under it.
    std::vector<Shown> shownCopy() {
        std::lock_guard lock(mutex);
        return shown;
    }
    std::vector<uint> closedCopy() {
        std::lock_guard lock(mutex);
        return closed;
    }
};

// Lives on the thread of its ServerThread and writes to a log owned by the fixture. The log is
// declared before the thread there, so it is still alive when the last slot runs.
class NotificationServer final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    explicit NotificationServer(ServerLog& log) : log_(log) {}

public slots:
    uint Notify(const QString&, uint replacesId, const QString&, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap&, int) {
        std::lock_guard lock(log_.mutex);
        // Replacing keeps the id, and new ids start at 1 because 0 means that nothing is replaced.
        // Notify with 0, then with 1, then with 0 again answers 1, 1 and 2.
        const uint id = replacesId != 0 ? replacesId : ++next_;
        log_.shown.push_back({id, replacesId, summary, body, actions});
        return id;
    }
    // Reached over the bus when a client withdraws a notice, and called directly by a test that
    // closes one on screen. The call is logged for any id, known or not, and the signal goes out
    // after the lock is released.
    void CloseNotification(uint id) {
        {
            std::lock_guard lock(log_.mutex);
            log_.closed.push_back(id);
        }
        emit NotificationClosed(id, 3);
    }
    QStringList GetCapabilities() { return {"actions", "body", "sound"}; }
    // Call on the server's thread, as the tests do through invokeMethod. The key must be the
    // "default" action that the notices are sent with.
    void click(uint id) { emit ActionInvoked(id, QStringLiteral("default")); }

signals:
    void ActionInvoked(uint id, const QString& actionKey);
    void NotificationClosed(uint id, uint reason);

private:
    ServerLog& log_;
    uint next_ = 0;
};

// The settings portal: through Read only, with the value wrapped twice, as older portals do,
// or also through ReadOne, with the value wrapped once; with the portal's error for a setting
// it does not publish.
class SettingsPortal final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // Atomic, like the fields below, because the test sets it on the main thread while the
    // portal's slots read it on theirs. Setting it directly changes the answer without a signal;
    // change() does both.
    std::atomic<uint> scheme{1};
    // The desktop's animation switch: -1 not published, else 0 (off) or 1 (on).
    std::atomic<int> animations{-1};
    // While false, ReadOne fails with UnknownMethod, as if the portal did not have the method, and
    // a client has to use Read.
    std::atomic<bool> answersReadOne{false};
    // Counts calls of Read alone, so a test can tell whether a client fell back to it after
    // ReadOne.
    std::atomic<int> readCalls{0};

    // The desktop changes a setting: the new answer, then the signal, as the portal does.
    // Call on the portal's thread.
    void change(const QString& ns, const QString& key, const QVariant& value) {
        // Only these two settings alter what the portal answers. Any other pair is still signalled
        // below, which lets the tests send changes that a listener must ignore.
        if (ns == "org.freedesktop.appearance" && key == "color-scheme") scheme = value.toUInt();
        if (ns == "org.gnome.desktop.interface" && key == "enable-animations") animations = value.toBool() ? 1 : 0;
        emit SettingChanged(ns, key, QDBusVariant(value));
    }

public slots:
    QDBusVariant ReadOne(const QString& ns, const QString& key) {
        if (!answersReadOne) {
            // The error is the reply; the empty value returned after it is not sent.
            sendErrorReply(QDBusError::UnknownMethod, QStringLiteral("No such method"));
            return {};
        }
        const QVariant value = published(ns, key);
        if (value.isValid()) return QDBusVariant(value);
        sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("Requested setting not found"));
        return {};
    }

    QDBusVariant Read(const QString& ns, const QString& key) {
        ++readCalls;
        const QVariant value = published(ns, key);
        // The inner QDBusVariant is the second wrapping, which a client has to take off before it
        // sees the value.
        if (value.isValid()) return QDBusVariant(QVariant::fromValue(QDBusVariant(value)));
        sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("Requested setting not found"));
        return {};
    }

signals:
    void SettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);

private:
    // An invalid QVariant stands for a setting that is not published, and both read methods turn
    // it into the NotFound error. The colour scheme always has a value; the animation switch has
    // none while animations is -1.
    QVariant published(const QString& ns, const QString& key) const {
        QVariant value;
        if (ns == "org.freedesktop.appearance" && key == "color-scheme") value = QVariant::fromValue(scheme.load());
        if (ns == "org.gnome.desktop.interface" && key == "enable-animations" && animations >= 0) {
            value = QVariant::fromValue(animations == 1);
        }
        return value;
    }
};

// The running application as far as a reminder shown by its timer reaches it.
class ApplicationStandIn final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.hushwarden.app")
public:
    // The slot below runs on the application's server thread, the copy is taken on the main
    // thread.
    std::mutex mutex;
    std::vector<std::string> opened;
    std::vector<std::string> openedCopy() {
        std::lock_guard lock(mutex);
        return opened;
    }

public slots:
    void OpenNotification(const QString& identifier) {
        std::lock_guard lock(mutex);
        opened.push_back(identifier.toStdString());
    }
};

// A server on a connection of its own in a thread of its own, so the test's blocking
// calls from the main thread are answered.
template <class Server>
class ServerThread final : public QThread {
public:
    // The factory is kept and not called here: run() calls it on the new thread, so the QObject
    // belongs to that thread and its slots run there.
    ServerThread(QString service, QString path, std::function<Server*()> make)
        : service_(std::move(service)), path_(std::move(path)), make_(std::move(make)) {}
    ~ServerThread() override { stop(); }

    // False when the thread is not ready within five seconds, and also when the object or the
    // service name could not be registered, for example because another process owns the name.
    bool startAndWait() {
        start();
        std::unique_lock lock(mutex_);
        return readyChanged_.wait_for(lock, std::chrono::seconds(5), [&] { return ready_.load(); }) && registered_;
    }
    // Returns once the server is deleted and its name given up. A second call does nothing, so a
    // test may stop the server itself before the destructor does. The destructor must call it,
    // since run() uses the members until it ends.
    void stop() {
        if (!isRunning()) return;
        quit();
        wait();
    }
    Server* server() const { return server_; }

protected:
    void run() override {
        // A connection name of its own gives the server a separate link to the bus, apart from the
        // connections the test uses as a client.
        const QString name = "server-" + service_;
        {
            QDBusConnection connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
            Server* server = make_();
            // Set before ready_, so server() is not null once startAndWait() has returned true.
            server_ = server;
            // The object comes first and the name second: a client that sees the name appear finds
            // the object already there.
            registered_ = connection.registerObject(path_, server, QDBusConnection::ExportAllSlots |
                                                                       QDBusConnection::ExportAllSignals) &&
                          connection.registerService(service_);
            {
                // Set under the mutex, so the change cannot fall between the waiter's check and
                // its going to sleep, where the notification would be missed.
                const std::lock_guard lock(mutex_);
                ready_ = true;
            }
            readyChanged_.notify_all();
            exec();
            // The name goes first, so that clients see the service leave before its object does.
            // The server is then deleted on the thread it lives on, and the connection is closed
            // by name once the local handle is out of scope.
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
    // Only stores the moment and the callback. Even a moment already past waits for the next
    // advanceTo().
    void wakeAt(std::optional<Date> at, std::function<void()> wake) override {
        at_ = at;
        wake_ = std::move(wake);
    }
    // Wakes at most once per call. The moment is cleared and the callback copied first, because
    // the center's wake calls wakeAt() again, which replaces both members while the callback is
    // still running.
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

// Runs the event loop until done() holds, and no longer: the limit is only for a machine
// several times busier than a quiet one, where a private bus, a notification server, a
// fake manager and the real application the manager starts under a sanitizer all wait for
// the processor.
template <class Predicate>
bool spinUntil(Predicate done) {
    // The predicate is checked repeatedly while events are processed, so it must bear being called
    // many times. The result is false when 90 seconds pass without it holding.
    return QTest::qWaitFor(done, 90000);
}

const Date kNow = Date::fromSecondsSince1970(1772452800);  // 2026-03-02 12:00:00 UTC

// Each test gets its own server thread, bus connection and clock, which starts at kNow. The center
// keeps references to the client and the clock, so both are declared before it.
class Notifications : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.startAndWait()) << "the private bus must be up (run under dbus-run-session)";
        // A connection of each test's own, as each start of the application has one: the
        // server's name changed hands at every test before, and a late word of such a change
        // on a shared connection would leave Qt taking the server's signals for a stranger's.
        busClient.emplace(QDBusConnection::connectToBus(QDBusConnection::SessionBus, clientConnection));
        center.emplace(*busClient, clock);
    }
    void TearDown() override {
        // Taken down in the reverse order of use: the center clears its callbacks on the client,
        // the client lets go of the connection, and only then is the connection closed by name.
        center.reset();
        busClient.reset();
        QDBusConnection::disconnectFromBus(clientConnection);
    }

    const QString clientConnection =
        "client-" + QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name());

    ServerLog log;
    ServerThread<NotificationServer> server{"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                            [this] { return new NotificationServer(log); }};
    std::optional<FreedesktopNotifications> busClient;
    ManualClock clock{kNow};
    std::optional<DesktopNotificationCenter> center;
};

TEST_F(Notifications, ReleaseNoticesAreSentEachAsANewNotification) {
    EXPECT_EQ(center->authorizationStatus(), NotificationAuthorizationStatus::authorized);
    // Unlike the reminders with their fixed slots, each release notice needs an identifier of its
    // own: with a shared one, the second notice would replace the first on screen.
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
    // The server answers these four with the ids 1, 1, 2 and 3. The prefix below matches the
    // identifiers ending in test.a and test.b, so it closes ids 1 and 2 and leaves 3.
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
    // Expires 90000.2 s after kNow, which puts the reminder of the day before at 3600.2 s, armed
    // as 3601.
    record.expiresAt = kNow.addingSeconds(86400 + 3600.2);
    const std::vector<SecretMetadata> secrets{record};
    center->add({"com.hushwarden.Hushwarden.other.pending", "other", "b", true, kNow.addingSeconds(7200)});

    coordinator.scheduleReconciliation(secrets, false, 1, kNow, utc);
    // The reminder of the day before, the one at the expiration, and the unrelated request added
    // above.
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
    // Three days on, both the unrelated request (7200 s) and the withdrawn reminder (about 90001
    // s) would be due. Just one more notice shows that the second was really removed.
    clock.advanceTo(kNow.addingSeconds(3 * 86400));
    shown = log.shownCopy();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].summary, "other");
}

TEST_F(Notifications, RemindersDueWhileClosedAreShownAtTheNextStart) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString file = folder.filePath("Hushwarden.conf");
    {
        QSettings settings(file, QSettings::IniFormat);
        // Saves on every change, as the application does. The callback refers to this block's
        // settings, so the pending list must not change between the end of the block and the
        // center's reset.
        center->onPendingChanged = [&](const auto& pending) { savePendingNotifications(settings, pending); };
        center->add({"com.hushwarden.Hushwarden.expiration.slot.0", "Protected variable expires tomorrow", "b1", true,
                     kNow.addingSeconds(3600)});
        center->add({"com.hushwarden.Hushwarden.expiration.slot.1", "Protected variable reached its expiration", "b2",
                     true, kNow.addingSeconds(3 * 86400)});
        center->add({"com.hushwarden.Hushwarden.expiration.slot.2", "gone", "b3", true, kNow.addingSeconds(7200)});
        const std::vector<std::string> withdrawn{"com.hushwarden.Hushwarden.expiration.slot.2"};
        center->removePendingRequests(withdrawn);
    }
    // The application ends; it starts again two days later.
    center.reset();
    // At 172800 s, slot 0 (3600 s) is overdue and slot 1 (259200 s) is still a day away. Slot 2
    // would be overdue too, had it not been withdrawn before the end.
    ManualClock later(kNow.addingSeconds(2 * 86400));
    center.emplace(*busClient, later);
    QSettings settings(file, QSettings::IniFormat);
    // Set before restorePending(), whose last step reports the list: this is how the reminder just
    // shown disappears from the file.
    center->onPendingChanged = [&](const auto& pending) { savePendingNotifications(settings, pending); };
    center->restorePending(loadPendingNotifications(settings));

    const auto shown = log.shownCopy();
    ASSERT_EQ(shown.size(), 1u) << "only what fell due while closed, and nothing withdrawn";
    EXPECT_EQ(shown[0].summary, "Protected variable expires tomorrow");
    EXPECT_EQ(shown[0].body, "b1");
    const auto saved = loadPendingNotifications(settings);
    ASSERT_EQ(saved.size(), 1u) << "a reminder shown is not kept for the start after";
    // Compares whole requests, so texts, sound and date must all survive the way into the settings
    // file and back.
    EXPECT_EQ(saved[0], center->pendingRequests().at(0));
    EXPECT_EQ(*saved[0].deliveryDate, kNow.addingSeconds(3 * 86400));
    center.reset();  // before the clock it waits on
}

TEST_F(Notifications, AClickReachesTheApplicationWithTheIdentifier) {
    std::string clicked;
    center->onActivated = [&](const std::string& identifier) { clicked = identifier; };
    center->add({"com.hushwarden.Hushwarden.expiration.slot.0", "t", "b", true, std::nullopt});
    const uint id = log.shownCopy().at(0).id;
    // The bus installs the client's signal match on its own time: click until it arrives.
    int turns = 0;
    EXPECT_TRUE(spinUntil([&] {
        // The signal has to be emitted on the server's thread, so the click is queued there. Only
        // every 25th check clicks; extra clicks do no harm, since each one sets the same
        // identifier.
        if (turns++ % 25 == 0) QMetaObject::invokeMethod(server.server(), [s = server.server(), id] { s->click(id); });
        return !clicked.empty();
    }));
    EXPECT_EQ(clicked, "com.hushwarden.Hushwarden.expiration.slot.0");
}

TEST_F(Notifications, WithoutAServerNothingIsPostedAndNothingIsReported) {
    server.stop();
    // The client hears on its own event loop that the name has lost its owner, so the test has to
    // run events before it can rely on the status.
    ASSERT_TRUE(spinUntil([&] { return !busClient->isAvailable(); }));
    EXPECT_EQ(center->authorizationStatus(), NotificationAuthorizationStatus::denied);
    WhileUnlockedReleaseNotificationCoordinator coordinator(*center);
    // The coordinator swallows the failure, while the center itself throws it to its caller. A
    // failed notice must not be listed as delivered either.
    EXPECT_NO_THROW(coordinator.notifyReleasePrepared());
    EXPECT_THROW(center->add({"com.hushwarden.Hushwarden.x", "t", "b", true, std::nullopt}), std::runtime_error);
    EXPECT_TRUE(center->deliveredIdentifiers().empty());
}

// ---- Reminders with the user's service manager ----

// A timer as the fake manager holds it, with the command of its service.
struct ManagerTimer {
    // The fields follow the order of a row in the fake manager's Timers reply, which
    // managerTimers() reads one after another.
    std::string name;
    std::string onCalendar;
    std::string serviceType;
    bool unloadsAfterElapse = false;
    std::vector<std::string> command;
    // The notification identifier the unit's name carries.
    [[nodiscard]] std::string identifier() const {
        std::string_view stem = name;
        // Nine characters: an eight-character tag and a hyphen.
        // "hushwarden-reminder-abcdef01-x.timer" gives "x". The name must have this shape, since
        // cutting more than the view holds is undefined; for units of other shapes, read name
        // instead.
        stem.remove_prefix(ScheduledReminderCenter::unitPrefix.size() + 9);  // the tag and its hyphen
        stem.remove_suffix(std::string_view(".timer").size());
        return std::string(stem);
    }
};

// Blocks the main thread for up to 60 seconds without running its events. That works because the
// fake manager is a process of its own and needs nothing from this thread to answer.
QDBusMessage callFakeManager(const char* member, const QVariantList& arguments = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                                      "com.hushwarden.test.FakeUserManager", member);
    call.setArguments(arguments);
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 60000);
}

std::vector<ManagerTimer> managerTimers() {
    const QDBusMessage reply = callFakeManager("Timers");
    std::vector<ManagerTimer> timers;
    // An error reply reads as an empty list.
    if (reply.type() != QDBusMessage::ReplyMessage) return timers;
    const QDBusArgument rows = reply.arguments().at(0).value<QDBusArgument>();
    rows.beginArray();
    while (!rows.atEnd()) {
        QString name, onCalendar, type;
        bool unloads = false;
        QStringList command;
        // The fields must be extracted in exactly the order and with the types the fake manager
        // writes them, between the begin and end of each structure.
        rows.beginStructure();
        rows >> name >> onCalendar >> type >> unloads >> command;
        rows.endStructure();
        ManagerTimer timer{name.toStdString(), onCalendar.toStdString(), type.toStdString(), unloads, {}};
        for (const QString& argument : command) timer.command.push_back(argument.toStdString());
        timers.push_back(std::move(timer));
    }
    rows.endArray();
    return timers;
}

std::uint32_t fakeManagerCount(const char* member) {
    const QDBusMessage reply = callFakeManager(member);
    // A failed call counts as 0, so a caller that waits for a number above 0 simply keeps waiting.
    return reply.type() == QDBusMessage::ReplyMessage ? reply.arguments().at(0).toUInt() : 0;
}

std::vector<std::string> identifiersOf(const std::vector<ManagerTimer>& timers) {
    std::vector<std::string> identifiers;
    for (const ManagerTimer& timer : timers) identifiers.push_back(timer.identifier());
    // Sorted, so that the tests can compare with a fixed list whatever order the manager answers
    // in.
    std::sort(identifiers.begin(), identifiers.end());
    return identifiers;
}

const std::string kSlot0 = "com.hushwarden.Hushwarden.expiration.slot.0";
const std::string kSlot1 = "com.hushwarden.Hushwarden.expiration.slot.1";
const std::string kSlot2 = "com.hushwarden.Hushwarden.expiration.slot.2";
const std::string kOther = "com.hushwarden.Hushwarden.other.pending";

// The notification server, the fake user manager in a process of its own, and the
// application's side: the desktop center and the reminder center over the manager.
class Reminders : public Notifications {
protected:
    void SetUp() override {
        Notifications::SetUp();
        // A failed ASSERT in the base SetUp() only returns from that function, so the failure has
        // to be checked here before going on.
        if (HasFatalFailure()) return;
        manager.setProcessChannelMode(QProcess::ForwardedChannels);
        // The bus address is passed on, so the manager joins the same private bus as the test.
        manager.start(HW_FAKE_USER_MANAGER, {qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS")});
        ASSERT_TRUE(manager.waitForStarted());
        timers = SystemdUserTimers::connect();
        ASSERT_NE(timers, nullptr);
        // A started process is not yet on the bus; the first timer may be requested only when the
        // client sees the manager's name.
        ASSERT_TRUE(spinUntil([&] { return timers->isAvailable(); }));
        reminders.emplace(*center, clock, *timers, ScheduledReminderCenter::reminderCommandFor(HW_APPLICATION));
        record.id = Uuid::random();
        record.name = "DEPLOY_TOKEN";
    }
    void TearDown() override {
        // The reminder center refers to the timers and to the desktop center, so it goes first.
        // The manager ends after its client, and the base then takes down the desktop side.
        reminders.reset();
        timers.reset();
        manager.terminate();
        manager.waitForFinished();
        Notifications::TearDown();
    }

    // A variable that expires `days` days and an hour from now: its reminders fall an hour
    // from now, and a day apart after that.
    std::vector<SecretMetadata> expiringIn(int days) {
        // Measured from the real clock, not from the manual one. For 2 days the reminders fall at
        // 3600.25 s, 90000.25 s and 176400.25 s from now, and the fraction shows whether moments
        // are rounded up. The shared record is changed, so the test can read its date afterwards.
        record.expiresAt = Date::now().addingSeconds(days * 86400.0 + 3600.25);
        return {record};
    }

    QProcess manager;
    std::unique_ptr<SystemdUserTimers> timers;
    std::optional<ScheduledReminderCenter> reminders;
    SecretMetadata record;
    const unicode::Calendar utc = *unicode::Calendar::inTimeZone("UTC");
};

TEST_F(Reminders, AreTimersOfTheManagerThatShowTheirTextWhileTheApplicationIsNotRunning) {
    // Optional, so that it can be destroyed halfway through, where the application ends.
    std::optional<SecretExpirationNotificationCoordinator> coordinator(std::in_place, *reminders);
    const std::vector<SecretMetadata> secrets = expiringIn(2);
    coordinator->scheduleReconciliation(secrets, false, 1, Date::now(), utc);

    std::vector<ManagerTimer> scheduled = managerTimers();
    EXPECT_EQ(identifiersOf(scheduled), (std::vector<std::string>{kSlot0, kSlot1, kSlot2}));
    // The expiration is rounded up first and the two whole days taken off after, which gives the
    // same second as rounding the reminder's own moment.
    const std::int64_t firstMoment =
        static_cast<std::int64_t>(std::ceil(record.expiresAt->secondsSince1970())) - 2 * 86400;
    for (const ManagerTimer& timer : scheduled) {
        EXPECT_TRUE(timer.name.starts_with("hushwarden-reminder-")) << timer.name;
        EXPECT_EQ(timer.serviceType, "oneshot");
        EXPECT_TRUE(timer.unloadsAfterElapse) << "an elapsed reminder leaves nothing behind";
        for (const std::string& part : timer.command) {
            // Units can be read outside the application, so their command must carry the general
            // text alone.
            EXPECT_EQ(part.find("DEPLOY_TOKEN"), std::string::npos) << "no variable's name in a unit";
        }
        if (timer.identifier() == kSlot0) {
            EXPECT_EQ(timer.onCalendar, SystemdUserTimers::calendarMoment(firstMoment)) << "rounded up to the second";
            EXPECT_EQ(timer.command,
                      (std::vector<std::string>{HW_APPLICATION, "--show-reminder", kSlot0,
                                                "Protected variable expires soon",
                                                "A protected environment variable expires in 2 days. Open Hushwarden "
                                                "to review it."}));
        }
    }

    // The application ends; the manager's timer elapses later and shows the reminder, and a
    // click on it reaches the application, which the bus would start.
    coordinator.reset();
    reminders.reset();
    ApplicationStandIn* application = nullptr;
    // Owns the application's bus name, so that the click handed on by the reminder's program
    // arrives here. The factory sets the pointer on the server's thread, before startAndWait()
    // returns.
    ServerThread<ApplicationStandIn> applicationThread("com.hushwarden.app", "/com/hushwarden/app",
                                                       [&] { return application = new ApplicationStandIn; });
    ASSERT_TRUE(applicationThread.startAndWait());
    const auto slot0 = std::find_if(scheduled.begin(), scheduled.end(),
                                    [](const ManagerTimer& timer) { return timer.identifier() == kSlot0; });
    ASSERT_NE(slot0, scheduled.end());
    // Makes the timer elapse at once instead of an hour from now: the manager runs the command it
    // holds, which starts the real application with --show-reminder.
    const QDBusMessage elapsed = callFakeManager("Elapse", {QString::fromStdString(slot0->name)});
    ASSERT_EQ(elapsed.type(), QDBusMessage::ReplyMessage) << elapsed.errorMessage().toStdString();
    ASSERT_TRUE(spinUntil([&] { return !log.shownCopy().empty(); }));
    const auto shown = log.shownCopy();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].summary, "Protected variable expires soon");
    EXPECT_EQ(shown[0].body, "A protected environment variable expires in 2 days. Open Hushwarden to review it.");
    // The elapsed timer is gone from the manager, and the other two still wait.
    EXPECT_EQ(identifiersOf(managerTimers()), (std::vector<std::string>{kSlot1, kSlot2}));

    // The reminder's program installs its signal match on its own time: click until it hears.
    const uint id = shown[0].id;
    int turns = 0;
    EXPECT_TRUE(spinUntil([&] {
        if (turns++ % 25 == 0) QMetaObject::invokeMethod(server.server(), [s = server.server(), id] { s->click(id); });
        return !application->openedCopy().empty();
    }));
    EXPECT_EQ(application->openedCopy(), std::vector<std::string>{kSlot0});
    std::vector<int> exits;
    EXPECT_TRUE(spinUntil([&] {
        // Ran answers with the exit statuses of the commands that have ended, so an empty list
        // means that the reminder's program is still running.
        const QDBusMessage ran = callFakeManager("Ran");
        exits.clear();
        for (const int status : qdbus_cast<QList<int>>(ran.arguments().at(0))) exits.push_back(status);
        return !exits.empty();
    }));
    EXPECT_EQ(exits, std::vector<int>{0}) << "the reminder's program ends once the click is handed on";
}

// The manager may keep every call waiting for seconds; the main thread never waits with it.
// While the first reconciliation waits, the main thread runs its events and answers the
// reconciliation's questions to the desktop's center; two reloads meanwhile lead to one more
// reconciliation, with the newest list.
TEST_F(Reminders, AStalledManagerKeepsNoOneWaitingButTheReminders) {
    BackgroundWork desktopCalls;
    ScheduledReminderCenter offMainThread(*center, clock, *timers,
                                          ScheduledReminderCenter::reminderCommandFor(HW_APPLICATION),
                                          desktopCalls.onMainThread());
    // The tag makes the coordinator reconcile on a thread of its own. Its questions to the desktop
    // center come back to the main thread through desktopCalls.
    std::optional<SecretExpirationNotificationCoordinator> coordinator(
        std::in_place, offMainThread, SecretExpirationNotificationCoordinator::offMainThread);
    // However the test ends, a reconciliation waiting for the main thread is let go before
    // the coordinator's thread is joined, and the manager answers again.
    const auto cleanUp = qScopeGuard([&] {
        desktopCalls.close();
        (void)callFakeManager("Release");
        coordinator.reset();
    });
    ASSERT_EQ(callFakeManager("Hold").type(), QDBusMessage::ReplyMessage);
    coordinator->scheduleReconciliation(expiringIn(2), false, 1, Date::now(), utc);
    // The first reconciliation must be stuck inside a call to the manager before the next lists
    // arrive; otherwise it might not have begun, and would be overtaken itself.
    ASSERT_TRUE(spinUntil([&] { return fakeManagerCount("Held") > 0; }));

    bool answered = false;
    // Fires only if the main thread returns to its event loop, which a reconciliation blocking
    // this thread would prevent.
    QTimer::singleShot(0, [&] { answered = true; });
    EXPECT_TRUE(spinUntil([&] { return answered; })) << "the main thread's events run";
    EXPECT_TRUE(center->pendingRequests().empty()) << "the desktop's center answers the main thread";
    EXPECT_TRUE(coordinator->isReconciling());
    EXPECT_GT(fakeManagerCount("Held"), 0u) << "the reconciliation still waits for the manager";

    // Both arrive while the first reconciliation still waits. The third list takes the place of
    // the second, which is never carried out.
    coordinator->scheduleReconciliation(expiringIn(1), false, 2, Date::now(), utc);
    coordinator->scheduleReconciliation(expiringIn(0), false, 3, Date::now(), utc);
    ASSERT_EQ(callFakeManager("Release").type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(spinUntil([&] { return !coordinator->isReconciling(); }));
    EXPECT_EQ(identifiersOf(managerTimers()), std::vector<std::string>{kSlot0}) << "the newest list's one reminder";
    // A variable two days away has three reminders, one day away two, and today one. Running all
    // three lists would have started 3 + 2 + 1 = 6 timers, where leaving out the middle one gives
    // 4.
    EXPECT_EQ(fakeManagerCount("Started"), 3u + 1u) << "the first list's three, then the newest's: the middle one "
                                                       "was overtaken";
}

// ExecStart's arguments are expanded by the manager and its program path is not: a "$" in the
// application's path must reach the manager as written for the timer to run that program.
TEST_F(Reminders, AProgramPathKeepsItsDollarSign) {
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    // The folder's name contains what would be a variable if the manager expanded it. The path has
    // to come out unexpanded for the program in it to be found.
    const std::string folder = temporary.path().toStdString() + "/Apps$HOME";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string program = folder + "/Hushwarden";
    // A link to a program that ignores its arguments and ends with 0, so an exit status of 0 shows
    // that the path was resolved.
    ASSERT_EQ(::symlink("/bin/true", program.c_str()), 0);
    ScheduledReminderCenter moved(*center, clock, *timers, ScheduledReminderCenter::reminderCommandFor(program));
    moved.add({kSlot0, "costs $5", "b", true, clock.now().addingSeconds(3600)});
    const std::vector<ManagerTimer> scheduled = managerTimers();
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].command.front(), temporary.path().toStdString() + "/Apps$$HOME/Hushwarden")
        << "the arguments are written for the manager's expansion";
    // The command is the program, "--show-reminder", the identifier, the title and the body, so
    // index 3 is the title.
    EXPECT_EQ(scheduled[0].command.at(3), "costs $$5");
    ASSERT_EQ(callFakeManager("Elapse", {QString::fromStdString(scheduled[0].name)}).type(),
              QDBusMessage::ReplyMessage);
    std::vector<int> exits;
    EXPECT_TRUE(spinUntil([&] {
        exits.clear();
        for (const int status : qdbus_cast<QList<int>>(callFakeManager("Ran").arguments().at(0))) {
            exits.push_back(status);
        }
        return !exits.empty();
    }));
    EXPECT_EQ(exits, std::vector<int>{0}) << "the manager ran the program at the path as written";
}

TEST_F(Reminders, AReminderClosedUnclickedEndsItsProgram) {
    reminders->add({kSlot0, "Protected variable expires tomorrow", "b", true, clock.now().addingSeconds(3600)});
    const std::vector<ManagerTimer> scheduled = managerTimers();
    ASSERT_EQ(scheduled.size(), 1u);
    ASSERT_EQ(callFakeManager("Elapse", {QString::fromStdString(scheduled[0].name)}).type(),
              QDBusMessage::ReplyMessage);
    ASSERT_TRUE(spinUntil([&] { return !log.shownCopy().empty(); }));
    const uint id = log.shownCopy().at(0).id;
    std::vector<int> exits;
    int turns = 0;
    EXPECT_TRUE(spinUntil([&] {
        if (turns++ % 25 == 0) {
            // The slot is called directly, as if the notice had been closed on screen. It is
            // repeated because the reminder's program may not be listening for the signal yet;
            // closing the same id again only sends the signal once more.
            QMetaObject::invokeMethod(server.server(), [s = server.server(), id] { s->CloseNotification(id); });
        }
        exits.clear();
        for (const int status : qdbus_cast<QList<int>>(callFakeManager("Ran").arguments().at(0))) {
            exits.push_back(status);
        }
        return !exits.empty();
    }));
    EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(Reminders, EveryReconciliationReplacesOursAndLeavesTheRest) {
    SecretExpirationNotificationCoordinator coordinator(*reminders);
    // Its identifier lies outside the expiration prefix, so no reconciliation below may touch it,
    // although it sits in the same manager under the same unit prefix.
    reminders->add({kOther, "other", "b", true, Date::now().addingSeconds(7200)});
    // Left waiting in the application by a run without the manager.
    center->add({kSlot2, "left over", "b", true, clock.now().addingSeconds(3600)});

    coordinator.scheduleReconciliation(expiringIn(2), false, 1, Date::now(), utc);
    const std::vector<ManagerTimer> first = managerTimers();
    EXPECT_EQ(identifiersOf(first), (std::vector<std::string>{kSlot0, kSlot1, kSlot2, kOther}));
    // The reconciliation also clears the left-over slot 2 from the desktop center, which would
    // otherwise show it beside the manager's timer.
    EXPECT_TRUE(center->pendingRequests().empty()) << "a reminder is not kept twice";

    // The date moved a day closer: two reminders, in units of new names.
    coordinator.scheduleReconciliation(expiringIn(1), false, 2, Date::now(), utc);
    const std::vector<ManagerTimer> second = managerTimers();
    EXPECT_EQ(identifiersOf(second), (std::vector<std::string>{kSlot0, kSlot1, kOther}));
    for (const ManagerTimer& timer : second) {
        if (timer.identifier() == kOther) continue;
        // The slots keep their identifiers while the tag in the unit's name changes, so no new
        // timer takes over the name of an old one.
        EXPECT_TRUE(std::none_of(first.begin(), first.end(), [&](const auto& old) { return old.name == timer.name; }));
        if (timer.identifier() == kSlot0) {
            EXPECT_EQ(timer.command.at(3), "Protected variable expires tomorrow");
        }
    }

    // An overtaken generation changes nothing.
    coordinator.scheduleReconciliation({}, false, 2, Date::now(), utc);
    // Generation 2 has been handled already, so the empty list given with it is ignored. The same
    // list under generation 3 then takes effect.
    EXPECT_EQ(identifiersOf(managerTimers()), (std::vector<std::string>{kSlot0, kSlot1, kOther}));

    // The variable is gone: every reminder of ours is removed by its prefix.
    coordinator.scheduleReconciliation({}, false, 3, Date::now(), utc);
    EXPECT_EQ(identifiersOf(managerTimers()), std::vector<std::string>{kOther});
    // The reminder center reads the manager's timers back as pending requests, and the unrelated
    // one is all that is left.
    EXPECT_EQ(reminders->pendingRequests().size(), 1u);
}

TEST_F(Reminders, ADueMomentIsShownAtOnceAndAnUnsafeIdentifierIsRefused) {
    // One second before the manual clock's now, so it counts as due and goes to the desktop center
    // without passing through the manager.
    reminders->add({kSlot0, "now", "b", true, clock.now().addingSeconds(-1)});
    EXPECT_EQ(log.shownCopy().size(), 1u);
    EXPECT_TRUE(managerTimers().empty()) << "a moment past would never elapse as a timer";

    // The identifier becomes part of the unit's name. Spaces, slashes, semicolons, backslashes and
    // an empty string are refused with an exception, before any unit is created.
    for (const std::string identifier : {"a b", "a/b", "", "slot;rm", "a\\x2d"}) {
        EXPECT_THROW(reminders->add({identifier, "t", "b", true, Date::now().addingSeconds(3600)}), std::runtime_error)
            << identifier;
    }
    EXPECT_TRUE(managerTimers().empty());
}

TEST_F(Reminders, UnitsNotShapedAsOursAreLeftAlone) {
    const std::string stems[] = {
        "hushwarden-reminder-short",                                  // no tag
        "hushwarden-reminderx-abcdef01-" + kSlot0,                    // another prefix
        "someone-else-abcdef01-" + kSlot0,                            // not ours at all
        "hushwarden-reminder-abcdef0-" + kSlot1,                      // a tag too short
    };
    for (const std::string& stem : stems) {
        // Started through the timers directly, since the reminder center would give each unit a
        // name of its own shape.
        timers->startOneShot({stem, "theirs", 2000000000, {"/bin/true"}});
    }
    SecretExpirationNotificationCoordinator coordinator(*reminders);
    coordinator.scheduleReconciliation({}, false, 1, Date::now(), utc);
    // Units of other shapes are not reported as pending either, although two of them end in an
    // identifier of ours.
    EXPECT_TRUE(reminders->pendingRequests().empty());
    std::vector<std::string> left;
    for (const ManagerTimer& timer : managerTimers()) left.push_back(timer.name);
    std::vector<std::string> expected;
    for (const std::string& stem : stems) expected.push_back(stem + ".timer");
    // Both lists are sorted, because the order in which the manager lists its units does not
    // matter here.
    std::sort(left.begin(), left.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

TEST(ManagerCommand, IsTakenLiterallyAndMomentsAreWrittenInUtc) {
    // Only "$" is changed, by doubling it wherever it stands, even at the end or before a brace.
    // Spaces, quotes, percent signs and backslashes pass unchanged, because each argument is
    // handed over whole and not parsed from a line.
    const struct {
        std::string argument;
        std::string literal;
    } commands[] = {
        {"/opt/Hushwarden/Hushwarden", "/opt/Hushwarden/Hushwarden"},
        {"/home/a b/Applications/Hushwarden", "/home/a b/Applications/Hushwarden"},
        {"$HOME", "$$HOME"},
        {"${PATH}x$", "$${PATH}x$$"},
        {"100% \"quoted\" 'single' \\", "100% \"quoted\" 'single' \\"},
    };
    for (const auto& row : commands) {
        EXPECT_EQ(SystemdUserTimers::literalCommand({row.argument}), std::vector<std::string>{row.literal})
            << row.argument;
    }
    EXPECT_EQ(SystemdUserTimers::calendarMoment(0), "1970-01-01 00:00:00 UTC");
    EXPECT_EQ(SystemdUserTimers::calendarMoment(1772452800), "2026-03-02 12:00:00 UTC");
}

TEST(SystemClock, WakesOnTheEventLoopAndALaterCallWins) {
    SystemNotificationClock clock;
    int first = 0;
    int second = 0;
    // The second call replaces this one before the event loop runs, so the first callback must
    // never be called, even though its moment is the earlier one.
    clock.wakeAt(clock.now().addingSeconds(0.02), [&] { ++first; });
    clock.wakeAt(clock.now().addingSeconds(0.05), [&] { ++second; });
    EXPECT_TRUE(spinUntil([&] { return second == 1; }));
    EXPECT_EQ(first, 0);
    // With no moment given, the callback is kept but the timer is stopped.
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
    // The portal starts with a scheme of 1 and without ReadOne, so these reads go through Read and
    // have to unwrap the value twice.
    ASSERT_TRUE(thread.startAndWait());
    EXPECT_EQ(DesktopColorSchemeSetting::read(), 1u);
    EXPECT_EQ(desktopColorSchemePreference(), SystemColorSchemePreference::preferDark);
    // Changed without a signal, so the new answer shows that each call asks the portal again.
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
        // Queued on the portal's thread, where its signals must be emitted. Calls made one after
        // another keep their order, so the last one seen means that the earlier ones were sent
        // too.
        QMetaObject::invokeMethod(portal, [portal, key, value] { portal->change("org.freedesktop.appearance", key, QVariant::fromValue(value)); },
                                  Qt::QueuedConnection);
    };

    AppAppearance chosen = AppAppearance::system;
    std::vector<std::optional<SystemColorSchemePreference>> applied;
    // The follower asks for the chosen appearance through the first callback, so changing the
    // variable below is enough to switch it.
    SystemAppearanceFollower follower([&] { return chosen; }, [&](auto system) { applied.push_back(system); });
    ASSERT_TRUE(follower.isListening());
    // Every colour-scheme change the application hears, whatever is chosen: once this one
    // has seen a signal, the follower on the same connection has too.
    std::vector<std::optional<std::uint32_t>> heard;
    DesktopSettingWatcher watcher(DesktopColorSchemeSetting::setting);
    QObject::connect(&watcher, &DesktopSettingWatcher::changed,
                     [&](const QVariant& value) { heard.push_back(DesktopColorSchemeSetting::valueOf(value)); });

    desktopSets("accent-color", 3);  // another setting of the same namespace
    desktopSets("color-scheme", 2);
    // Two changes were sent and one heard: the accent colour was filtered out before it reached
    // the watcher.
    ASSERT_TRUE(spinUntil([&] { return heard.size() == 1; }));
    EXPECT_EQ(heard.back(), 2u);
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied.back(), SystemColorSchemePreference::preferLight);
    EXPECT_EQ(desktopColorSchemePreference(), SystemColorSchemePreference::preferLight) << "a later read agrees";

    chosen = AppAppearance::dark;
    desktopSets("color-scheme", 1);
    ASSERT_TRUE(spinUntil([&] { return heard.size() == 2; }));
    // The watcher heard the change, so the follower was told as well and left it alone because a
    // fixed appearance was chosen.
    EXPECT_EQ(applied.size(), 1u) << "a fixed appearance ignores the desktop";

    chosen = AppAppearance::system;
    desktopSets("color-scheme", 1);
    desktopSets("color-scheme", 7);
    ASSERT_TRUE(spinUntil([&] { return heard.size() == 4; }));
    // One from the first change and two from these; the change made under the fixed choice is not
    // caught up on.
    ASSERT_EQ(applied.size(), 3u);
    EXPECT_EQ(applied[1], SystemColorSchemePreference::preferDark);
    EXPECT_EQ(applied[2], std::nullopt) << "an undocumented value reads as no answer";
}

// The desktop's animation switch: off asks for reduced motion; a desktop without the portal
// or without the switch animates. Read at start, then followed through the portal's signal.
TEST(ReducedMotion, FollowsTheDesktopsAnimationSwitch) {
    std::vector<bool> appliedWithoutPortal;
    {
        // The callback runs once during construction with the value read at start, so the caller
        // needs no separate first read.
        DesktopMotionFollower follower([&](bool reduce) { appliedWithoutPortal.push_back(reduce); });
        EXPECT_EQ(appliedWithoutPortal, std::vector<bool>{false}) << "no portal: animations stay on";
    }

    SettingsPortal* portal = nullptr;
    ServerThread<SettingsPortal> thread("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                        [&] { return portal = new SettingsPortal; });
    ASSERT_TRUE(thread.startAndWait());
    // Reduced motion is the opposite of the switch: -1 (not published) and 1 (on) both keep the
    // animations, and only 0 (off) reduces them.
    const struct {
        int published;
        bool reduces;
    } reads[] = {{-1, false}, {1, false}, {0, true}};
    // Runs every case against both kinds of portal, first through Read with the doubly wrapped
    // value, then through ReadOne with the single one.
    for (const bool readOne : {false, true}) {
        portal->answersReadOne = readOne;
        for (const auto& read : reads) {
            portal->animations = read.published;
            EXPECT_EQ(desktopReducesMotion(), read.reduces) << "ReadOne " << readOne << ", switch " << read.published;
        }
        // The last row of the table left the switch at 0, so the raw setting reads as false here.
        EXPECT_EQ(DesktopAnimationsSetting::read(), false);
        EXPECT_EQ(DesktopColorSchemeSetting::read(), 1u) << "one portal client reads both settings";
    }
    // A portal with ReadOne that does not publish the switch is not asked a second time.
    portal->animations = -1;
    // ReadOne answers NotFound here, which is final. Only an unknown method is a reason to try
    // Read, so the counter must stay where it is.
    const int readsBefore = portal->readCalls;
    EXPECT_FALSE(desktopReducesMotion());
    EXPECT_EQ(portal->readCalls, readsBefore);
    portal->answersReadOne = false;
    portal->animations = 0;

    const auto desktopSets = [&](const char* ns, const char* key, QVariant value) {
        QMetaObject::invokeMethod(
            portal, [portal, ns, key, value] { portal->change(QString::fromLatin1(ns), QString::fromLatin1(key), value); },
            Qt::QueuedConnection);
    };
    std::vector<bool> applied;
    DesktopMotionFollower follower([&](bool reduce) { applied.push_back(reduce); });
    ASSERT_TRUE(follower.isListening());
    EXPECT_EQ(applied, std::vector<bool>{true}) << "the switch is off at start";

    // Settings of other names, then the switch itself: only the switch reaches the follower,
    // and signals arrive in order, so waiting for the last one is enough.
    desktopSets("org.freedesktop.appearance", "enable-animations", true);
    desktopSets("org.gnome.desktop.interface", "gtk-theme", QStringLiteral("Adwaita"));
    desktopSets("org.freedesktop.appearance", "color-scheme", 2u);
    desktopSets("org.gnome.desktop.interface", "enable-animations", true);
    desktopSets("org.gnome.desktop.interface", "enable-animations", false);
    ASSERT_TRUE(spinUntil([&] { return applied.size() >= 3; }));
    // The first value comes from construction. Switching the animations on then gives false and
    // switching them off gives true; the three unrelated changes add nothing.
    EXPECT_EQ(applied, (std::vector<bool>{true, false, true})) << "switched on, then off, while running";
    EXPECT_TRUE(desktopReducesMotion()) << "a later read agrees";
}

TEST(Focus, FindsAStampedWindowThroughQt) {
    QWindow settings;
    stampAppWindow(settings, AppWindowRole::settings);
    QWindow hidden;
    // Stamped but never shown, so it has the right role and must still be passed over.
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
    // Focus changes arrive through the event loop, so the request alone does not settle it.
    EXPECT_TRUE(spinUntil([&] { return QGuiApplication::focusWindow() == &settings; }));
}

TEST(Focus, AWindowWithAnAlertOpenKeepsTheKeyboardInTheAlert) {
    QWindow window;
    stampAppWindow(window, AppWindowRole::management);
    window.show();
    QWindow alert;
    alert.setTransientParent(&window);
    // Together with the transient parent set above, this makes the alert block exactly that window
    // and leaves others usable.
    alert.setModality(Qt::WindowModal);
    alert.show();
    alert.requestActivate();
    ASSERT_TRUE(spinUntil([&] { return QGuiApplication::focusWindow() == &alert; }));

    // Another window has the keyboard when the window's focus request (or one of its retries)
    // comes: the keyboard goes to the alert, not to the window the alert blocks.
    QWindow other;
    other.show();
    other.requestActivate();
    ASSERT_TRUE(spinUntil([&] { return QGuiApplication::focusWindow() == &other; }));
    QtAppWindowSystem system;
    const auto index = AppWindowFocusPolicy::candidateIndex(AppWindowRole::management, system.windows());
    ASSERT_TRUE(index.has_value());
    // The index is a position in the list of windows just taken, so no window may be opened or
    // closed between the two calls.
    system.makeKeyAndOrderFront(*index);
    EXPECT_TRUE(spinUntil([&] { return QGuiApplication::focusWindow() == &alert; }))
        << "the window took the keyboard from its own alert";
}

}  // namespace
}  // namespace hushwarden

int main(int argc, char** argv) {
    // Lets the tests run on a machine without a display, while a platform named in the environment
    // is respected. It has to be set before the application object is built, which is when Qt
    // chooses the platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Built once for all tests, since their timers, bus signals and windows depend on its event
    // loop.
    QGuiApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "DesktopServicesBusTest.moc"
