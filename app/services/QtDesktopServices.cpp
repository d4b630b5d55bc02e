/*
 * Connects the application's window focus and appearance handling to Qt and to the desktop's
 * settings. The window calls share one list, which applicationWindows() rebuilds on each call:
 * windows() describes it, and the other methods take an index into it, so an index holds only
 * while the set of windows stays the same. The two followers each own a watcher whose change
 * signal is turned into a preference or a flag and handed to the caller's callback.
 */
#include "app/services/QtDesktopServices.h"

#include <QGuiApplication>
#include <QTimer>
#include <QWindow>

#include "platform/desktop/DesktopSettings.h"

namespace hushwarden {

namespace {

// Compares the whole window type, so popups, tool windows and tooltips drop out. The order is Qt's
// own and must not be changed for one caller alone, because indexes are exchanged between the
// methods below.
QList<QWindow*> applicationWindows() {
    QList<QWindow*> windows;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window->type() == Qt::Window || window->type() == Qt::Dialog || window->type() == Qt::Sheet) {
            windows.append(window);
        }
    }
    return windows;
}

}  // namespace

std::vector<AppWindowFocusCandidate> QtAppWindowSystem::windows() {
    std::vector<AppWindowFocusCandidate> candidates;
    for (QWindow* window : applicationWindows()) {
        AppWindowFocusCandidate candidate;
        // A window that was never stamped keeps the candidate's default identifier but still takes
        // its place in the list, so positions stay equal to indexes.
        if (!window->objectName().isEmpty()) candidate.identifier = window->objectName().toStdString();
        candidate.canBecomeKey = !window->flags().testFlag(Qt::WindowDoesNotAcceptFocus);
        // Qt can still report a minimized window as visible, hence the second test.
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
    // A window may have closed since the caller listed them; an index past the end is ignored.
    if (index >= static_cast<std::size_t>(windows.size())) return;
    QWindow* window = windows.at(static_cast<qsizetype>(index));
    window->raise();
    // A window with an alert open gives the keyboard to the alert, as the window manager does
    // when it focuses such a window. Activating the window itself sets the X input focus on it
    // directly, so a retry that came while the alert was just taking the keyboard took it away.
    QWindow* target = window;
    // Only direct children count, window-modal or application-modal; with several open, the last
    // in the list wins.
    for (QWindow* other : windows) {
        if (other->transientParent() == window && other->modality() != Qt::NonModal && other->isVisible()) {
            target = other;
        }
    }
    // Raised after its parent, which would otherwise end up on top of it.
    if (target != window) target->raise();
    target->requestActivate();
}

bool QtAppWindowSystem::isApplicationActive() {
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

bool QtAppWindowSystem::holdsKeyboardFocus(std::size_t index) {
    const QList<QWindow*> windows = applicationWindows();
    if (index >= static_cast<std::size_t>(windows.size())) return false;
    const QWindow* window = windows.at(static_cast<qsizetype>(index));
    const QWindow* focused = QGuiApplication::focusWindow();
    // Focus in a direct child counts as the window's own, since makeKeyAndOrderFront may have
    // passed it to an alert. With no focused window in this application the answer is false.
    return focused != nullptr && (focused == window || focused->transientParent() == window);
}

void QtAppWindowSystem::runAfter(std::chrono::milliseconds delay, std::function<void()> work) {
    // With qApp as context the work runs on its thread, and is dropped if the application object
    // is gone first.
    QTimer::singleShot(delay, qApp, [work = std::move(work)] {
        // An exception must not travel into Qt's event loop, so it ends here.
        try {
            work();
        } catch (...) {
        }
    });
}

void stampAppWindow(QWindow& window, AppWindowRole role) {
    window.setObjectName(QString::fromStdString(windowIdentifier(role)));
}

namespace {

// No value stays nothing, distinct from an answer without a preference: 1 gives dark, 2 light, and
// 0 or 3 noPreference.
std::optional<SystemColorSchemePreference> preferenceOf(std::optional<std::uint32_t> value) {
    if (!value) return std::nullopt;
    switch (*value) {
    case 1: return SystemColorSchemePreference::preferDark;
    case 2: return SystemColorSchemePreference::preferLight;
    default: return SystemColorSchemePreference::noPreference;
    }
}

}  // namespace

std::optional<SystemColorSchemePreference> desktopColorSchemePreference() {
    return preferenceOf(DesktopColorSchemeSetting::read());
}

SystemAppearanceFollower::SystemAppearanceFollower(
    std::function<AppAppearance()> current, std::function<void(std::optional<SystemColorSchemePreference>)> reapply,
    QDBusConnection connection)
    : watcher_(std::make_unique<DesktopSettingWatcher>(DesktopColorSchemeSetting::setting, std::move(connection))) {
    // The watcher is both sender and context, so the callbacks end with the follower that owns it.
    QObject::connect(watcher_.get(), &DesktopSettingWatcher::changed, watcher_.get(),
                     [current = std::move(current), reapply = std::move(reapply)](const QVariant& value) {
                         if (current() == AppAppearance::system) {
                             reapply(preferenceOf(DesktopColorSchemeSetting::valueOf(value)));
                         }
                     });
}

// Defined here because the header only declares DesktopSettingWatcher, and unique_ptr needs the
// complete type to delete it.
SystemAppearanceFollower::~SystemAppearanceFollower() = default;

bool SystemAppearanceFollower::isListening() const noexcept { return watcher_->isListening(); }

bool desktopReducesMotion(const QDBusConnection& connection) {
    // Compared with false rather than negated: a missing answer is not equal to false, so it does
    // not count as a wish for less motion.
    return DesktopAnimationsSetting::read(connection) == false;
}

DesktopMotionFollower::DesktopMotionFollower(std::function<void(bool reduceMotion)> apply, QDBusConnection connection)
    : watcher_(std::make_unique<DesktopSettingWatcher>(DesktopAnimationsSetting::setting, connection)) {
    // Subscribed before the first read, so a change between the two is not lost.
    QObject::connect(watcher_.get(), &DesktopSettingWatcher::changed, watcher_.get(),
                     [apply](const QVariant& value) { apply(DesktopAnimationsSetting::valueOf(value) == false); });
    // Runs inside the constructor, so whatever apply touches must be ready before the follower is
    // created.
    apply(desktopReducesMotion(connection));
}

DesktopMotionFollower::~DesktopMotionFollower() = default;

bool DesktopMotionFollower::isListening() const noexcept { return watcher_->isListening(); }

}  // namespace hushwarden
