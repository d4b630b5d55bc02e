// Where the management window was left, kept over the window's closes and over starts, with
// the preferences in a file of a temporary folder; offscreen, on Qt's one virtual screen.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <functional>
#include <memory>
#include <string>

#include <QApplication>
#include <QDataStream>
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

// A window minimized keeps its place with the preferences at once: a session that ends then,
// without a quit, finds it there at the next start.
TEST(WindowPlaceTest, AMinimizedWindowsPlaceIsKeptAtOnce) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString file = folder.filePath(QStringLiteral("Hushwarden.conf"));
    const QRect screen = QApplication::primaryScreen()->availableGeometry();
    const QRect left(screen.topLeft() + QPoint(53, 67), QSize(400, 300));
    Start start(file);
    QWidget minimized;
    start.place.follow(minimized);
    minimized.show();
    settle();
    minimized.setGeometry(left);
    settle();
    minimized.showMinimized();
    settle();
    ASSERT_TRUE(minimized.isMinimized());
    start.settings.sync();
    // The next start reads the file while the window is still minimized.
    Start next(file);
    QWidget window;
    next.place.follow(window);
    window.show();
    settle();
    EXPECT_EQ(window.geometry(), left);
}

// The place as a damaged preferences file holds it, in the layout the toolkit keeps a window's
// geometry in: its frame, its normal geometry and its geometry all at the corners given.
QByteArray damagedPlace(const std::array<qint32, 4>& corners, int screenWidth, bool maximized = false) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << quint32{0x1D9D0CB} << quint16{3} << quint16{0};
    const auto rect = [&] {
        for (const qint32 corner : corners) out << corner;
    };
    rect();
    rect();
    out << qint32{0} << quint8{maximized ? quint8{1} : quint8{0}} << quint8{0} << qint32{screenWidth};
    rect();
    return bytes;
}

// The place a kept value gives a window when it is un-maximized: its normal geometry.
QRect normalPlaceIn(const QByteArray& kept) {
    QDataStream in(kept);
    in.setVersion(QDataStream::Qt_4_0);
    quint32 magic = 0;
    quint16 major = 0;
    quint16 minor = 0;
    QRect frame;
    QRect normal;
    in >> magic >> major >> minor >> frame >> normal;
    return normal;
}

// A damaged place is never taken as it is: the window comes up whole on the screen and no
// larger than it, whatever size or origin the file gives.
TEST(WindowPlaceTest, ADamagedPlaceIsFittedOntoTheScreen) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString file = folder.filePath(QStringLiteral("Hushwarden.conf"));
    const QRect screen = QApplication::primaryScreen()->availableGeometry();
    constexpr qint32 huge = (1 << 30) - 1;
    const struct {
        const char* label;
        std::array<qint32, 4> corners;  // left, top, right, bottom
    } cases[] = {
        {"2^30 x 2^30 at the screen's corner", {0, 0, huge, huge}},
        {"2^30 x 2^30 far off the screen", {huge, huge, 2 * huge, 2 * huge}},
        {"INT_MAX origin, its size wrapped round", {INT_MAX, INT_MAX, INT_MIN + 419, INT_MIN + 309}},
        {"INT_MAX origin, one pixel", {INT_MAX, INT_MAX, INT_MAX, INT_MAX}},
        {"INT_MIN origin", {INT_MIN, INT_MIN, INT_MIN + 419, INT_MIN + 309}},
        {"INT_MIN to INT_MAX", {INT_MIN, INT_MIN, INT_MAX, INT_MAX}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QFile::remove(file);
        {
            QSettings damaged(file, QSettings::IniFormat);
            damaged.setValue(QString::fromLatin1(key), damagedPlace(c.corners, screen.width()));
        }
        Start start(file);
        QWidget window;
        start.place.follow(window);
        window.show();
        settle();
        const QRect shown = window.frameGeometry();
        EXPECT_TRUE(screen.contains(shown)) << "at " << shown.x() << "," << shown.y() << ", " << shown.width() << "x"
                                             << shown.height();
        EXPECT_LE(window.width(), screen.width());
        EXPECT_LE(window.height(), screen.height());
        // What the window paints is no larger than what it shows.
        EXPECT_LE(window.grab().width(), screen.width());
    }
}

// A window left maximized comes back maximized, and the place it goes to when un-maximized is
// fitted like any other: a damaged one, or one kept on a larger desktop, un-maximizes whole on
// the screen, no larger than it, and is written back fitted at once. A place the toolkit declines
// (kept on a screen of another width) gives the window its own size, on the screen too.
TEST(WindowPlaceTest, AMaximizedWindowUnmaximizesWholeOnTheScreen) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString file = folder.filePath(QStringLiteral("Hushwarden.conf"));
    const QRect screen = QApplication::primaryScreen()->availableGeometry();
    constexpr qint32 huge = (1 << 30) - 1;
    const struct {
        const char* label;
        std::array<qint32, 4> corners;  // left, top, right, bottom
        int screenWidth;
        bool taken;  // the toolkit gives the window the kept place and state
    } cases[] = {
        {"maximized, a 2^30 x 2^30 place kept", {0, 0, huge, huge}, screen.width(), true},
        {"maximized, a 3840x2160 place kept", {0, 0, 3839, 2159}, screen.width(), true},
        {"maximized, a 3840x2160 place kept past the screen's corner",
         {screen.right() - 100, screen.bottom() - 100, screen.right() + 3739, screen.bottom() + 2059}, screen.width(),
         true},
        {"maximized, a 3840x2160 place kept on a 3840-wide screen", {0, 0, 3839, 2159}, 3840, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QFile::remove(file);
        {
            QSettings damaged(file, QSettings::IniFormat);
            damaged.setValue(QString::fromLatin1(key), damagedPlace(c.corners, c.screenWidth, true));
        }
        Start start(file);
        QWidget window;
        start.place.follow(window);
        window.show();
        settle();
        if (c.taken) {
            EXPECT_TRUE(window.isMaximized());
            // The file holds the fitted place before the window ever leaves the screen.
            const QSettings written(file, QSettings::IniFormat);
            const QRect kept = normalPlaceIn(written.value(QString::fromLatin1(key)).toByteArray());
            EXPECT_TRUE(screen.contains(kept)) << "kept " << kept.x() << "," << kept.y() << ", " << kept.width() << "x"
                                               << kept.height();
        }
        window.showNormal();
        settle();
        ASSERT_FALSE(window.isMaximized());
        const QRect shown = window.frameGeometry();
        EXPECT_TRUE(screen.contains(shown)) << "at " << shown.x() << "," << shown.y() << ", " << shown.width() << "x"
                                             << shown.height();
        EXPECT_LE(window.grab().width(), screen.width());
        EXPECT_LE(window.grab().height(), screen.height());
    }
}

// The desktop gives an un-maximized window back the place it had before it was maximized; one
// that no longer fits (the screen swapped for a smaller one meanwhile) is fitted as it comes.
TEST(WindowPlaceTest, APlaceGivenBackLargerThanTheScreenIsFitted) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    Start start(folder.filePath(QStringLiteral("Hushwarden.conf")));
    const QRect screen = QApplication::primaryScreen()->availableGeometry();
    QWidget window;
    start.place.follow(window);
    window.show();
    settle();
    // Offscreen, the platform gives back the geometry the window had before it was maximized.
    window.setGeometry(QRect(screen.topLeft() + QPoint(30, 50), screen.size() * 2));
    settle();
    window.showMaximized();
    settle();
    ASSERT_TRUE(window.isMaximized());
    window.showNormal();
    settle();
    const QRect shown = window.frameGeometry();
    EXPECT_TRUE(screen.contains(shown)) << "at " << shown.x() << "," << shown.y() << ", " << shown.width() << "x"
                                         << shown.height();
}

// A kept place whose frame lay against the screen's corner, as the desktop placed it there, comes
// back exactly: the frame it is fitted with is the one it had, not a guess at a larger one.
TEST(WindowPlaceTest, APlaceAgainstTheScreensEdgeComesBackExactly) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString file = folder.filePath(QStringLiteral("Hushwarden.conf"));
    const QRect screen = QApplication::primaryScreen()->availableGeometry();
    // A thin frame with a short title bar, its right and bottom edges on the screen's.
    const QMargins frame(1, 20, 1, 5);
    const QRect inner(screen.right() - frame.right() - 399, screen.bottom() - frame.bottom() - 299, 400, 300);
    const QRect outer = inner.marginsAdded(frame);
    QByteArray place;
    {
        QDataStream out(&place, QIODevice::WriteOnly);
        out << quint32{0x1D9D0CB} << quint16{3} << quint16{0};
        for (const QRect& r : {outer, inner}) out << qint32(r.left()) << qint32(r.top()) << qint32(r.right()) << qint32(r.bottom());
        out << qint32{0} << quint8{0} << quint8{0} << qint32(screen.width());
        out << qint32(inner.left()) << qint32(inner.top()) << qint32(inner.right()) << qint32(inner.bottom());
    }
    {
        QSettings kept(file, QSettings::IniFormat);
        kept.setValue(QString::fromLatin1(key), place);
    }
    Start start(file);
    // Offscreen, a window is framed before it shows; without a frame it stands for one that the
    // desktop has not framed yet, as on X11 before it is mapped.
    QWidget window(nullptr, Qt::FramelessWindowHint);
    start.place.follow(window);
    window.show();
    settle();
    EXPECT_EQ(window.geometry(), inner);
}

// A first window larger than the screen (a layout that needs more room than a small screen
// has) is shrunk to it before it is shown, and the desktop still places it.
TEST(WindowPlaceTest, AFirstWindowLargerThanTheScreenIsShrunkToIt) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    Start start(folder.filePath(QStringLiteral("Hushwarden.conf")));
    const QRect screen = QApplication::primaryScreen()->availableGeometry();
    QWidget window;
    window.resize(screen.width() + 300, screen.height() + 15);
    start.place.follow(window);
    window.show();
    settle();
    EXPECT_LE(window.width(), screen.width());
    EXPECT_LE(window.height(), screen.height() - 40);  // room for a title bar over it
    EXPECT_FALSE(window.testAttribute(Qt::WA_Moved));
}

}  // namespace
}  // namespace hushwarden
