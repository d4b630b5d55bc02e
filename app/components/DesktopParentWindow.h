#pragma once

#include <QGuiApplication>
#include <QString>
#include <QWidget>

namespace hushwarden::kit {

// The window a desktop portal's dialog should stand over, as the portals name windows:
// "x11:" and the X window id in hexadecimal. Empty where the window has no X window yet or
// the application does not run on X11 (a Wayland handle needs xdg-foreign, which Qt 6.4
// does not offer); the portal then shows its dialog on its own.
inline QString desktopParentWindow(const QWidget* widget) {
    if (widget == nullptr || QGuiApplication::platformName() != QLatin1String("xcb")) return {};
    const WId id = widget->window()->internalWinId();  // never creates a native window
    if (id == 0) return {};
    return QStringLiteral("x11:") + QString::number(static_cast<qulonglong>(id), 16);
}

}  // namespace hushwarden::kit
