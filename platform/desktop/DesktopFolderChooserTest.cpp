// Runs under dbus-run-session: a private session bus on which the test plays the desktop's
// file chooser portal itself.
#include <memory>
#include <optional>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>
#include <QVariantMap>

#include <gtest/gtest.h>

#include "platform/desktop/DesktopFolderChooser.h"
#include "platform/desktop/testing/FakeFolderPortal.h"

namespace hushwarden {
namespace {

using Outcome = DesktopFolderChooser::Outcome;

using testing::FakeFolderPortal;

// The desktop portal's name on a connection of its own, with the file chooser or without.
class FakePortal {
public:
    // A named connection of its own, apart from sessionBus() which the chooser uses, so calls and
    // answers really cross the bus between two unique names.
    explicit FakePortal(bool withFileChooser)
        : chooser(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "portal"), withFileChooser) {}
    // Gives up the connection name, so that the next FakePortal opens a new connection:
    // connectToBus returns the existing one for a name still in use.
    ~FakePortal() { QDBusConnection::disconnectFromBus("portal"); }
    [[nodiscard]] bool registered() const { return chooser.registered(); }

    FakeFolderPortal chooser;
};

// Another connection answers first on the request's path, with a folder of its own.
void forgeFirst(const QString& path) {
    QDBusConnection forger = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "forger");
    QDBusMessage forged = QDBusMessage::createSignal(path, "org.freedesktop.portal.Request", "Response");
    // Code 0 with a folder would finish as chosen if it were taken. The case that uses this has
    // the portal answer 1, so the outcome shows which of the two answers was heard.
    forged << uint(0) << QVariantMap{{"uris", QStringList{"file:///forged"}}};
    forger.send(forged);
    // A round trip through the bus: the forged answer is delivered before the real one.
    forger.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                               "GetId"));
}

struct Answer {
    Outcome outcome;
    QString folder;
};

// Runs one request from open to finished on a fresh chooser and checks what holds for each
// outcome: no answer inside open, exactly one answer, and a closed chooser after it. Nothing is
// returned when 15 seconds pass without an answer.
std::optional<Answer> ask(const DesktopFolderRequest& request) {
    DesktopFolderChooser chooser;
    std::optional<Answer> answer;
    int answers = 0;
    QObject::connect(&chooser, &DesktopFolderChooser::finished, [&](Outcome outcome, const QString& folder) {
        ++answers;
        answer = Answer{outcome, folder};
    });
    chooser.open(request);
    EXPECT_FALSE(answer) << "never answered from inside open()";
    if (!QTest::qWaitFor([&] { return answer.has_value(); }, 15000)) return std::nullopt;
    // One more turn of the event loop, so that a second finished caused by events already waiting,
    // such as the call's own reply after the Response, is counted below.
    QCoreApplication::processEvents();
    EXPECT_EQ(answers, 1);
    EXPECT_FALSE(chooser.isOpen());
    return answer;
}

const DesktopFolderRequest kRequest{"x11:1c00007", "Choose an environment folder", "Choose", "/home/ada"};

TEST(DesktopFolderChooser, TakesOnlyOneLocalFolderFromThePortal) {
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
    FakePortal portal(true);
    ASSERT_TRUE(portal.registered());
    struct Case {
        const char* what;
        uint code;
        QVariantMap results;
        bool forgedFirst;
        Outcome outcome;
        QString folder;
    };
    // Called with {} it still puts an empty QStringList under "uris", so the "no folder" case is
    // refused for its size and not for its type.
    const auto uris = [](QStringList list) { return QVariantMap{{"uris", list}}; };
    const Case cases[] = {
        {"one folder, decoded", 0, uris({"file:///home/ada/My%20Project"}), false, Outcome::chosen, "/home/ada/My Project"},
        {"the person cancels", 1, {}, false, Outcome::cancelled, {}},
        {"another way out of the chooser", 2, {}, false, Outcome::failed, {}},
        {"not a file URI", 0, uris({"trash:///project"}), false, Outcome::failed, {}},
        {"a remote URI", 0, uris({"sftp://example.com/project"}), false, Outcome::failed, {}},
        {"two folders", 0, uris({"file:///home/ada/a", "file:///home/ada/b"}), false, Outcome::failed, {}},
        {"no folder", 0, uris({}), false, Outcome::failed, {}},
        {"uris of another type", 0, {{"uris", QString("file:///home/ada")}}, false, Outcome::failed, {}},
        {"a host", 0, uris({"file://server/share"}), false, Outcome::failed, {}},
        {"a NUL", 0, uris({"file:///home/ada/a%00b"}), false, Outcome::failed, {}},
        {"a relative path", 0, uris({"file:project"}), false, Outcome::failed, {}},
        {"a query", 0, uris({"file:///home/ada?x=1"}), false, Outcome::failed, {}},
        {"another connection answers first", 1, {}, true, Outcome::cancelled, {}},
    };
    // One portal serves all the cases, so each pass sets its answer anew, and the hook is cleared
    // where no forged answer is wanted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        portal.chooser.code = c.code;
        portal.chooser.results = c.results;
        portal.chooser.beforeAnswer = c.forgedFirst ? &forgeFirst : nullptr;
        // The portal's count runs on over the cases, so each case compares with the count before
        // it: one ask must make one call.
        const int before = portal.chooser.calls;
        const auto answer = ask(kRequest);
        ASSERT_TRUE(answer) << "no answer";
        EXPECT_EQ(answer->outcome, c.outcome);
        EXPECT_EQ(answer->folder.toStdString(), c.folder.toStdString());
        EXPECT_EQ(portal.chooser.calls, before + 1);
    }

    // What the last call sent: a folder chooser over the window, from the home folder.
    const QVariantMap& sent = portal.chooser.options;
    EXPECT_EQ(portal.chooser.parentWindow, "x11:1c00007");
    EXPECT_EQ(portal.chooser.title, "Choose an environment folder");
    EXPECT_EQ(sent.value("directory"), QVariant(true));
    EXPECT_EQ(sent.value("modal"), QVariant(true));
    EXPECT_EQ(sent.value("accept_label"), QVariant(QString("Choose")));
    // "/home/ada" is nine bytes; a length of ten takes in the literal's closing NUL, which open
    // appends for the portal.
    EXPECT_EQ(sent.value("current_folder"), QVariant(QByteArray("/home/ada", 10))) << "NUL-terminated bytes";
    const QString token = sent.value("handle_token").toString();
    EXPECT_FALSE(token.isEmpty());
    // The token becomes the last element of the request's object path, where D-Bus allows no other
    // characters.
    EXPECT_FALSE(token.contains(QRegularExpression("[^A-Za-z0-9_]"))) << token.toStdString();
}

TEST(DesktopFolderChooser, LeavesTheChoiceToTheApplicationWhereNoPortalAnswers) {
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
    {
        SCOPED_TRACE("no portal on the bus");
        const auto answer = ask(kRequest);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->outcome, Outcome::unanswered);
    }
    {
        SCOPED_TRACE("a portal without a file chooser");
        // Here the name has an owner, so the call fails for want of the method, object or
        // interface and not with ServiceUnknown. callAnswered must treat these errors alike.
        FakePortal portal(false);
        ASSERT_TRUE(portal.registered());
        const auto answer = ask(kRequest);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->outcome, Outcome::unanswered);
    }
    {
        SCOPED_TRACE("the portal goes away with its chooser open");
        // Held by pointer so that the portal can be destroyed while the chooser is still waiting.
        auto portal = std::make_unique<FakePortal>(true);
        ASSERT_TRUE(portal->registered());
        portal->chooser.silent = true;
        DesktopFolderChooser chooser;
        std::optional<Outcome> outcome;
        QObject::connect(&chooser, &DesktopFolderChooser::finished, [&](Outcome o, const QString&) { outcome = o; });
        chooser.open(kRequest);
        // The call has to reach the portal before it goes away. With the name already gone, the
        // call would fail with ServiceUnknown and the outcome would be unanswered instead of
        // failed.
        ASSERT_TRUE(QTest::qWaitFor([&] { return portal->chooser.calls == 1; }, 15000));
        QCoreApplication::processEvents();
        EXPECT_FALSE(outcome);
        // Destroying the portal takes its name off the bus, which the chooser's service watcher
        // reports as serviceUnregistered.
        portal.reset();
        ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 15000));
        EXPECT_EQ(*outcome, Outcome::failed);
    }
    {
        SCOPED_TRACE("no session bus");
        // No connection was ever opened under this name, so the object is valid to use but
        // isConnected() is false.
        DesktopFolderChooser chooser(QDBusConnection(QStringLiteral("none")));
        std::optional<Outcome> outcome;
        QObject::connect(&chooser, &DesktopFolderChooser::finished, [&](Outcome o, const QString&) { outcome = o; });
        chooser.open(kRequest);
        // Even a failure known at once is queued by open, so a caller may finish its own setup
        // after open returns.
        EXPECT_FALSE(outcome);
        ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 15000));
        EXPECT_EQ(*outcome, Outcome::unanswered);
    }
}

TEST(DesktopFolderChooser, RequestPathFollowsTheCallersUniqueName) {
    EXPECT_EQ(DesktopFolderChooser::requestPath(":1.42", "t_1"), "/org/freedesktop/portal/desktop/request/1_42/t_1");
}

}  // namespace
}  // namespace hushwarden

int main(int argc, char** argv) {
    // Made before any test runs: D-Bus signals, queued calls and qWaitFor all depend on the
    // application's event handling.
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

