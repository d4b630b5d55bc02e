#include "app/shell/WindowPlace.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include <QDataStream>
#include <QEvent>
#include <QGuiApplication>
#include <QMargins>
#include <QScreen>
#include <QSettings>
#include <QWidget>
#include <QWindow>
#include <QWindowStateChangeEvent>

namespace hushwarden {

namespace {

// What a window's frame adds around it before the desktop has framed it once: a title bar and
// thin borders, on the generous side so that a title bar never ends up above the screen.
constexpr QMargins unknownFrame{4, 40, 4, 8};
// Set on a window once it has left the screen: shown again, the desktop placed it already.
constexpr const char* hiddenOnceProperty = "hushwarden.place.hiddenOnce";
// Set on a window un-maximized on the screen until the desktop gave its place back.
constexpr const char* unmaximizedProperty = "hushwarden.place.unmaximized";
// States in which the desktop sizes the window to the screen.
constexpr Qt::WindowStates sizedByDesktop = Qt::WindowMaximized | Qt::WindowFullScreen;
// Margins beyond this are no frame's but a miscount (a place at the end of the coordinates).
constexpr int largestFrameMargin = 200;

// A rectangle in 64-bit numbers: a damaged place is counted without overflow.
struct Span {
    std::int64_t left, top, width, height;
    [[nodiscard]] std::int64_t right() const { return left + width; }
    [[nodiscard]] std::int64_t bottom() const { return top + height; }
};

// By its corners: the toolkit's own width of a damaged rectangle overflows.
Span span(const QRect& rect) {
    return {rect.left(), rect.top(), std::int64_t{rect.right()} - rect.left() + 1,
            std::int64_t{rect.bottom()} - rect.top() + 1};
}

std::int64_t overlap(const Span& a, const Span& b) {
    const std::int64_t w = std::min(a.right(), b.right()) - std::max(a.left, b.left);
    const std::int64_t h = std::min(a.bottom(), b.bottom()) - std::max(a.top, b.top);
    return w > 0 && h > 0 ? w * h : 0;
}

// Margins as wide as a frame's, or nothing (a miscount, a damaged value).
std::optional<QMargins> plausibleFrame(std::int64_t left, std::int64_t top, std::int64_t right, std::int64_t bottom) {
    for (const std::int64_t side : {left, top, right, bottom}) {
        if (side < 0 || side > largestFrameMargin) return std::nullopt;
    }
    if (top == 0) return std::nullopt;  // never framed
    return QMargins(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right), static_cast<int>(bottom));
}

// The frame the desktop had drawn around the window when its place was kept, read from the
// toolkit's layout of a kept geometry: its frame rectangle first, its geometry last. The same
// desktop draws the same frame again, so a window it placed against a screen's edge fits there
// again as it was, and is not pushed in by a guess at a larger frame.
std::optional<QMargins> keptFrame(const QByteArray& kept) {
    QDataStream in(kept);
    in.setVersion(QDataStream::Qt_4_0);
    quint32 magic = 0;
    quint16 major = 0;
    quint16 minor = 0;
    in >> magic >> major >> minor;
    if (magic != 0x1D9D0CB || major < 3) return std::nullopt;
    const auto rect = [&in] {
        qint32 left = 0, top = 0, right = 0, bottom = 0;
        in >> left >> top >> right >> bottom;
        return std::array<std::int64_t, 4>{left, top, right, bottom};
    };
    const auto frame = rect();
    (void)rect();  // the normal geometry
    qint32 screenNumber = 0;
    quint8 maximized = 0;
    quint8 fullScreen = 0;
    qint32 screenWidth = 0;
    in >> screenNumber >> maximized >> fullScreen >> screenWidth;
    const auto inner = rect();
    if (in.status() != QDataStream::Ok) return std::nullopt;
    return plausibleFrame(inner[0] - frame[0], inner[1] - frame[1], frame[2] - inner[2], frame[3] - inner[3]);
}

// The frame around the window as the desktop drew it last, or the estimate before it did.
QMargins frameOf(const QWidget& window, std::optional<QMargins> beforeFramed) {
    const Span inner = span(window.geometry());
    const Span outer = span(window.frameGeometry());
    const std::int64_t left = inner.left - outer.left;
    const std::int64_t top = inner.top - outer.top;
    const std::int64_t right = outer.right() - inner.right();
    const std::int64_t bottom = outer.bottom() - inner.bottom();
    if (const auto drawn = plausibleFrame(left, top, right, bottom)) return *drawn;
    return beforeFramed.value_or(unknownFrame);
}

std::int64_t clampStart(std::int64_t start, std::int64_t low, std::int64_t high) {
    return high < low ? low : std::clamp(start, low, high);
}

}  // namespace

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

void WindowPlace::giveBack(QWidget& window) {
    // An unreadable or foreign value gives nothing back: the desktop places the window.
    if (kept_.isEmpty()) {
        fitOnScreen(window);
        return;
    }
    const bool placedByDesktop = !window.testAttribute(Qt::WA_Moved);
    (void)window.restoreGeometry(kept_);
    const QRect given = window.normalGeometry();
    fitOnScreen(window, keptFrame(kept_));
    // A place that did not fit is mended in the preferences at once: a session that ends
    // before the window leaves the screen does not find it damaged again at the next start.
    if (window.normalGeometry() != given) {
        remember(window);
        settings_.sync();
    }
    // A window the desktop placed, shown again where it was hidden: the toolkit sees no move
    // and maps it without a place of its own, and the desktop places it anew (a corner, the
    // first free spot). Its place is made its own. A maximized window is the desktop's to place.
    if (QWindow* handle = window.windowHandle(); handle != nullptr && placedByDesktop &&
                                                 !(window.windowState() & sizedByDesktop) &&
                                                 window.property(hiddenOnceProperty).toBool()) {
        handle->setGeometry(handle->geometry());
    }
}

void WindowPlace::fitOnScreen(QWidget& window, std::optional<QMargins> frameBeforeShown) {
    const Qt::WindowStates state = window.windowState();
    if (state & sizedByDesktop) {
        // On the screen, the desktop holds the place it gives back at un-maximize: it is fitted
        // then. Before, that place is the window's own geometry, which the desktop keeps when
        // it maximizes the window: it is fitted as a normal window's, and the state given again.
        if (window.testAttribute(Qt::WA_Mapped)) return;
        const QRect normal = window.normalGeometry();
        window.setWindowState(state & ~sizedByDesktop);
        window.setGeometry(normal);
        fitNormalOnScreen(window, frameBeforeShown);
        window.setWindowState(state);
        return;
    }
    fitNormalOnScreen(window, frameBeforeShown);
}

void WindowPlace::fitNormalOnScreen(QWidget& window, std::optional<QMargins> frameBeforeShown) {
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screens.isEmpty()) return;
    const QMargins frame = frameOf(window, frameBeforeShown);
    const Span shown = span(window.geometry());
    // A size that is no size (a damaged place) is the one the window asks for.
    Span inner = shown;
    if (inner.width < 1) inner.width = window.sizeHint().width();
    if (inner.height < 1) inner.height = window.sizeHint().height();
    inner.width = std::max<std::int64_t>({inner.width, window.minimumWidth(), 1});
    inner.height = std::max<std::int64_t>({inner.height, window.minimumHeight(), 1});
    const Span outer{inner.left - frame.left(), inner.top - frame.top(), inner.width + frame.left() + frame.right(),
                     inner.height + frame.top() + frame.bottom()};
    // The screen the frame mostly lies on; none, the primary one.
    const QScreen* chosen = QGuiApplication::primaryScreen();
    std::int64_t most = 0;
    for (const QScreen* screen : screens) {
        if (const std::int64_t covered = overlap(outer, span(screen->availableGeometry())); covered > most) {
            most = covered;
            chosen = screen;
        }
    }
    if (chosen == nullptr) return;
    const Span area = span(chosen->availableGeometry());
    // A window whose frame lies whole on the screen is left exactly as the toolkit placed it.
    if (shown.width >= 1 && shown.height >= 1 && outer.left >= area.left && outer.top >= area.top &&
        outer.right() <= area.right() && outer.bottom() <= area.bottom()) {
        return;
    }
    // As small as the screen asks, never below what the window's layout needs.
    const std::int64_t width = std::min(
        inner.width, std::max<std::int64_t>(area.width - frame.left() - frame.right(), window.minimumWidth()));
    const std::int64_t height = std::min(
        inner.height, std::max<std::int64_t>(area.height - frame.top() - frame.bottom(), window.minimumHeight()));
    // A window the desktop is still to place keeps that: only its size is fitted.
    std::int64_t left = inner.left;
    std::int64_t top = inner.top;
    if (window.testAttribute(Qt::WA_Moved)) {
        left = clampStart(left, area.left + frame.left(), area.right() - frame.right() - width);
        top = clampStart(top, area.top + frame.top(), area.bottom() - frame.bottom() - height);
    }
    const QRect fitted(static_cast<int>(left), static_cast<int>(top), static_cast<int>(width), static_cast<int>(height));
    const bool resized = width != shown.width || height != shown.height;
    if (window.testAttribute(Qt::WA_Moved)) {
        if (resized || left != shown.left || top != shown.top) window.setGeometry(fitted);
    } else if (resized) {
        window.resize(fitted.size());
    }
}

bool WindowPlace::eventFilter(QObject* watched, QEvent* event) {
    auto* window = qobject_cast<QWidget*>(watched);
    if (window == nullptr || !window->isWindow()) return QObject::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::Hide:
            // Taken off the screen (closed, to the tray) or minimized: a session that ends
            // while the window is minimized, without a quit, still finds it where it was.
            remember(*window);
            window->setProperty(hiddenOnceProperty, true);
            break;
        case QEvent::Show:
            // Shown again by the application (the tray, the command line): the place is given
            // before the window is mapped, so the desktop takes it as the window's own. A window
            // the desktop shows again after minimizing is where it was already.
            if (!event->spontaneous()) giveBack(*window);
            break;
        case QEvent::WindowStateChange: {
            // Un-maximized on the screen: the desktop gives the window back the place it had
            // before, which may no longer fit (a screen unplugged meanwhile). It is fitted now
            // and again once the desktop has sized it, whichever of the two comes first.
            const auto* change = static_cast<QWindowStateChangeEvent*>(event);
            if (window->testAttribute(Qt::WA_Mapped) && (change->oldState() & sizedByDesktop) &&
                !(window->windowState() & sizedByDesktop)) {
                window->setProperty(unmaximizedProperty, true);
                fitOnScreen(*window);
            }
            break;
        }
        case QEvent::Move:
        case QEvent::Resize:
            if (window->property(unmaximizedProperty).toBool()) {
                window->setProperty(unmaximizedProperty, false);
                if (!(window->windowState() & sizedByDesktop)) fitOnScreen(*window);
            }
            break;
        default: break;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace hushwarden
