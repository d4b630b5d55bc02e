// Where the management window was left, kept over the window's closes and over starts, with
// the preferences in a file of a temporary folder; offscreen, on Qt's one virtual screen.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <QApplication>
#include <QFile>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QWidget>

#include "app/shell/WindowPlace.h"

namespace hushwarden {
namespace {

constexpr const char* key = "managementWindow.geometry";

// A start of the application: its preferences read from the file, its place keeper over them.
struct Start {
    explicit Start(const QString& file) : settings(file, QSettings::IniFormat), place(settings, QString::fromLatin1(key)) {}
    QSettings settings;
    WindowPlace place;
};

void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

TEST(WindowPlaceTest, TheWindowComesBackWhereItWasLeft) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString file = folder.filePath(QStringLiteral("Hushwarden.conf"));
    const QRect screen = QApplication::primaryScreen()->availableGeometry();
    const QRect left(screen.topLeft() + QPoint(37, 41), QSize(420, 310));

    struct Case {
        const char* label;
        // From the window the person left at `left`, what happens before the next look; gives
        // the window then shown.
        std::function<QWidget&(Start& start, std::unique_ptr<QWidget>& window, std::unique_ptr<Start>& next)> then;
    };
    const std::vector<Case> cases{
        {"hidden to the tray and shown again, placed elsewhere meanwhile",
         [](Start&, std::unique_ptr<QWidget>& window, std::unique_ptr<Start>&) -> QWidget& {
             window->hide();
             settle();
             // Where a desktop puts a window shown again without a place of its own.
             window->move(window->screen()->availableGeometry().bottomRight() - QPoint(300, 200));
             window->show();
             settle();
             return *window;
         }},
        {"closed, and a new window opened in the same run",
         [](Start& start, std::unique_ptr<QWidget>& window, std::unique_ptr<Start>&) -> QWidget& {
             window->close();
             window.reset();
             window = std::make_unique<QWidget>();
             start.place.follow(*window);
             window->show();
             settle();
             return *window;
         }},
        {"still open when the application quits, then the next start",
         [file](Start& start, std::unique_ptr<QWidget>& window, std::unique_ptr<Start>& next) -> QWidget& {
             start.place.remember(*window);
             start.settings.sync();
             window.reset();
             next = std::make_unique<Start>(file);
             window = std::make_unique<QWidget>();
             next->place.follow(*window);
             window->show();
             settle();
             return *window;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QFile::remove(file);
        Start start(file);
        auto window = std::make_unique<QWidget>();
        start.place.follow(*window);
        window->show();
        settle();
        // The person moves and sizes it.
        window->setGeometry(left);
        settle();
        std::unique_ptr<Start> next;
        QWidget& shown = c.then(start, window, next);
        EXPECT_EQ(shown.geometry(), left);
    }
}

// A place kept on a screen that is gone, or that lies off every screen now, is not given back
// off the screen: the window comes up on the screen there is.
TEST(WindowPlaceTest, APlaceOffEveryScreenIsNotGivenBackOffScreen) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString file = folder.filePath(QStringLiteral("Hushwarden.conf"));
    const QRect screen = QApplication::primaryScreen()->availableGeometry();
    for (const QPoint off : {screen.bottomRight() + QPoint(2000, 1500), screen.topLeft() - QPoint(5000, 4000),
                             QPoint(screen.right() + 1, screen.top())}) {
        SCOPED_TRACE(std::to_string(off.x()) + "," + std::to_string(off.y()));
        QFile::remove(file);
        {
            // A window left where no screen is now.
            Start before(file);
            QWidget window;
            before.place.follow(window);
            window.show();
            settle();
            window.setGeometry(QRect(off, QSize(420, 310)));
            settle();
            window.hide();
            before.settings.sync();
        }
        Start start(file);
        QWidget window;
        start.place.follow(window);
        window.show();
        settle();
        EXPECT_TRUE(screen.contains(window.geometry().topLeft()))
            << "at " << window.geometry().x() << "," << window.geometry().y();
        EXPECT_TRUE(screen.intersects(window.geometry()));
    }
}

}  // namespace
}  // namespace hushwarden
