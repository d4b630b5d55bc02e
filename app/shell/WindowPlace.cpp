#include "app/shell/WindowPlace.h"

#include <QEvent>
#include <QSettings>
#include <QWidget>

namespace hushwarden {

WindowPlace::WindowPlace(QSettings& settings, QString key, QObject* parent)
    : QObject(parent), settings_(settings), key_(std::move(key)), kept_(settings_.value(key_).toByteArray()) {}

void WindowPlace::follow(QWidget& window) {
    giveBack(window);
    window.installEventFilter(this);
}

void WindowPlace::remember(const QWidget& window) {
    const QByteArray place = window.saveGeometry();
    if (place == kept_) return;
    kept_ = place;
    settings_.setValue(key_, kept_);
}

void WindowPlace::giveBack(QWidget& window) const {
    // An unreadable or foreign value gives nothing back: the desktop places the window.
    if (!kept_.isEmpty()) (void)window.restoreGeometry(kept_);
}

bool WindowPlace::eventFilter(QObject* watched, QEvent* event) {
    auto* window = qobject_cast<QWidget*>(watched);
    if (window == nullptr || !window->isWindow()) return QObject::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::Hide:
            // A minimized window keeps its place in the desktop's hands; only a window taken off
            // the screen is asked where it was.
            if (!event->spontaneous()) remember(*window);
            break;
        case QEvent::Show:
            // Shown again by the application (the tray, the command line): the place is given
            // before the window is mapped, so the desktop takes it as the window's own. A window
            // the desktop shows again after minimizing is where it was already.
            if (!event->spontaneous()) giveBack(*window);
            break;
        default: break;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace hushwarden
