#pragma once

#include <optional>

#include <QByteArray>
#include <QMargins>
#include <QObject>
#include <QString>

class QSettings;
class QWidget;

namespace hushwarden {

// Where the person left a window: its size, its place and whether it was maximized. Kept while
// the application runs, so a window hidden to the tray, closed and opened again, or brought up
// by the command line comes back where it was; and kept with the application's preferences, so
// the next start opens it there too. The desktop places a window shown without a place of its
// own wherever its policy says (a corner, under the pointer); a window given one keeps it.
// A window is only ever given a frame that fits one available screen: a place kept on a screen
// that is gone or smaller now, or a damaged value (a size of a billion pixels, an origin at the
// end of the coordinates), is moved onto the screen and shrunk to it, and a first window larger
// than the screen is shrunk too, before the desktop maps it. A maximized window's place (where it
// goes when un-maximized) is fitted the same way, and fitted again when the desktop gives it back.
// A kept place that had to be fitted is written back fitted at once.
class WindowPlace final : public QObject {
public:
    // The place is kept under `key` in `settings`, which must outlive this.
    WindowPlace(QSettings& settings, QString key, QObject* parent = nullptr);

    // Gives the window the place last kept, now and each time it is shown again, and keeps its
    // place each time it is hidden (closed, to the tray, or minimized). Call before the first show.
    void follow(QWidget& window);
    // Keeps the window's place now: for a window still shown when the application quits.
    void remember(const QWidget& window);

    // Moves and shrinks the window, as little as it takes, so that its frame lies whole on the
    // available area of the screen it mostly covers (the primary screen when it covers none).
    // A maximized or full-screen window is the desktop's to size: the place it returns to when
    // un-maximized is fitted instead, before the window is shown (on the screen, the desktop
    // holds that place, and it is fitted as the window comes back to it). Before the desktop framed the
    // window, its frame is taken as `frameBeforeShown` (the frame it had when its place was
    // kept) or, without one, as a generous title bar and borders.
    static void fitOnScreen(QWidget& window, std::optional<QMargins> frameBeforeShown = std::nullopt);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void giveBack(QWidget& window);
    static void fitNormalOnScreen(QWidget& window, std::optional<QMargins> frameBeforeShown);

    QSettings& settings_;
    QString key_;
    QByteArray kept_;
};

}  // namespace hushwarden
