#include "app/services/QtDesktopServices.h"

#include <QColor>
#include <QGuiApplication>
#include <QTimer>
#include <QWindow>

#include "platform/desktop/DesktopColorSchemeSetting.h"

namespace hushwarden {

namespace {

QList<QWindow*> applicationWindows() {
    QList<QWindow*> windows;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window->type() == Qt::Window || window->type() == Qt::Dialog || window->type() == Qt::Sheet) {
            windows.append(window);
        }
    }
    return windows;
}

QColor qColor(const SrgbColor& c) { return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green),
                                                            static_cast<float>(c.blue), static_cast<float>(c.alpha)); }

}  // namespace

std::vector<AppWindowFocusCandidate> QtAppWindowSystem::windows() {
    std::vector<AppWindowFocusCandidate> candidates;
    for (QWindow* window : applicationWindows()) {
        AppWindowFocusCandidate candidate;
        if (!window->objectName().isEmpty()) candidate.identifier = window->objectName().toStdString();
        candidate.canBecomeKey = !window->flags().testFlag(Qt::WindowDoesNotAcceptFocus);
        candidate.isVisible = window->isVisible() && window->visibility() != QWindow::Minimized;
        candidate.isSheet = window->transientParent() != nullptr && window->modality() == Qt::WindowModal;
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}

void QtAppWindowSystem::activateApplication() {
    // Qt has no call that activates a whole application; raising its window does that.
}

void QtAppWindowSystem::makeKeyAndOrderFront(std::size_t index) {
    const QList<QWindow*> windows = applicationWindows();
    if (index >= static_cast<std::size_t>(windows.size())) return;
    QWindow* window = windows.at(static_cast<qsizetype>(index));
    window->raise();
    window->requestActivate();
}

bool QtAppWindowSystem::isApplicationActive() {
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

bool QtAppWindowSystem::holdsKeyboardFocus(std::size_t index) {
    const QList<QWindow*> windows = applicationWindows();
    if (index >= static_cast<std::size_t>(windows.size())) return false;
    const QWindow* window = windows.at(static_cast<qsizetype>(index));
    const QWindow* focused = QGuiApplication::focusWindow();
    return focused != nullptr && (focused == window || focused->transientParent() == window);
}

void QtAppWindowSystem::runAfter(std::chrono::milliseconds delay, std::function<void()> work) {
    QTimer::singleShot(delay, qApp, [work = std::move(work)] {
        try {
            work();
        } catch (...) {
        }
    });
}

void stampAppWindow(QWindow& window, AppWindowRole role) {
    window.setObjectName(QString::fromStdString(windowIdentifier(role)));
}

QPalette appearancePalette(ColorScheme scheme, const SrgbColor& accent) {
    const bool dark = scheme == ColorScheme::dark;
    const QColor window = dark ? QColor(0x1E, 0x1E, 0x22) : QColor(0xF4, 0xF4, 0xF6);
    const QColor base = dark ? QColor(0x26, 0x26, 0x2B) : QColor(0xFF, 0xFF, 0xFF);
    const QColor alternate = dark ? QColor(0x2E, 0x2E, 0x34) : QColor(0xEC, 0xEC, 0xF0);
    const QColor text = dark ? QColor(0xEC, 0xEC, 0xEF) : QColor(0x1C, 0x1C, 0x1E);
    const QColor disabled = dark ? QColor(0x7A, 0x7A, 0x80) : QColor(0x9A, 0x9A, 0xA0);
    const QColor readable = qColor(AccentColor::readableAccent(accent, scheme));

    QPalette palette(text, window);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, alternate);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Button, alternate);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, disabled);
    palette.setColor(QPalette::Highlight, qColor(accent));
    palette.setColor(QPalette::HighlightedText, QColor(0xFF, 0xFF, 0xFF));
    palette.setColor(QPalette::Link, readable);
    palette.setColor(QPalette::LinkVisited, readable);
    for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, disabled);
    }
    return palette;
}

std::optional<SystemColorSchemePreference> desktopColorSchemePreference() {
    const std::optional<std::uint32_t> value = DesktopColorSchemeSetting::read();
    if (!value) return std::nullopt;
    switch (*value) {
    case 1: return SystemColorSchemePreference::preferDark;
    case 2: return SystemColorSchemePreference::preferLight;
    default: return SystemColorSchemePreference::noPreference;
    }
}

void applyAppAppearance(AppAppearance appearance, AppearancePreferences& preferences) {
    const std::optional<SystemColorSchemePreference> system =
        appearance == AppAppearance::system ? desktopColorSchemePreference() : std::nullopt;
    const QPalette palette = appearancePalette(effectiveColorScheme(appearance, system), AccentColor::storedAccent(preferences));
    // The application's palette reaches the windows created later; the open ones get it
    // through the change event Qt sends them.
    QGuiApplication::setPalette(palette);
}

}  // namespace hushwarden
