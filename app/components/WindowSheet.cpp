#include "app/components/WindowSheet.h"

#include <algorithm>
#include <vector>

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QVariant>

#include "app/components/KitEnvironment.h"
#include "app/components/KitShadow.h"
#include "app/components/KitShapes.h"
#include "app/components/Panels.h"

namespace hushwarden::kit {

namespace {

// Marks a part of the window that a sheet disabled, so that only those are enabled again
// (a part its owner disabled stays disabled).
constexpr const char* kBlockedBySheet = "hushwarden.blockedBySheet";

std::uint64_t nextOrder() {
    static std::uint64_t order = 0;
    return ++order;
}

void setBlocked(QWidget& part, bool blocked) {
    const bool ours = part.property(kBlockedBySheet).toBool();
    if (blocked && !ours && !part.testAttribute(Qt::WA_Disabled)) {
        part.setProperty(kBlockedBySheet, true);
        part.setEnabled(false);
    } else if (!blocked && ours) {
        part.setProperty(kBlockedBySheet, QVariant());
        part.setEnabled(true);
    }
}

// The first widget of the sheet that takes focus by the keyboard, in the window's focus order;
// with `fieldsOnly`, the first text field: what a person types into first.
QWidget* firstFocusable(QWidget& sheet, bool fieldsOnly = false) {
    QWidget* candidate = sheet.nextInFocusChain();
    for (QWidget* start = candidate; candidate != nullptr;) {
        if (sheet.isAncestorOf(candidate) && (candidate->focusPolicy() & Qt::TabFocus) && candidate->isEnabled() &&
            candidate->isVisibleTo(&sheet) && (!fieldsOnly || candidate->testAttribute(Qt::WA_InputMethodEnabled))) {
            return candidate;
        }
        candidate = candidate->nextInFocusChain();
        if (candidate == start) break;
    }
    return nullptr;
}

bool isReturn(const QKeyEvent& event) {
    return (event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter) &&
           (event.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

}  // namespace

WindowSheet::WindowSheet(QWidget& anchor, QWidget* content, QSize size)
    : QWidget(anchor.window()), content_(content), size_(size), order_(nextOrder()) {
    QWidget& window = *parentWidget();
    setObjectName(QStringLiteral("hushwarden.sheet"));
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    focusBefore_ = window.focusWidget();
    content_->setParent(this);
    content_->resize(size_);
    growWindow();
    window.installEventFilter(this);
    // Content that changes its own size (the editor turning into the folder setup) stays centred.
    content_->installEventFilter(this);
    // The sheet goes with the widget that opened it, also one already hidden and waiting for
    // its deferred deletion, so its content never outlives what it works on.
    if (&anchor != &window) connect(&anchor, &QObject::destroyed, this, [this] { delete this; });
    place();
    show();
    raise();
    QWidget* focus = content_->focusWidget();
    if (focus != nullptr && isAncestorOf(focus)) {
        focus->setFocus(Qt::OtherFocusReason);
    } else {
        takeFocus();
    }
    // A focused control that goes away (a row rebuilt, a step changed) would leave the keyboard
    // with nowhere to go while everything behind the sheet is blocked: the top sheet takes it.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (now != nullptr || closing_ || parentWidget() == nullptr) return;
        QPointer<WindowSheet> self(this);
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (!self || self->closing_) return;
                QWidget* host = self->parentWidget();
                if (host->focusWidget() == nullptr && topSheet(*host) == self) self->takeFocus();
            },
            Qt::QueuedConnection);
    });
}

void WindowSheet::setDefaultButton(QAbstractButton* button) { default_ = button; }

void WindowSheet::takeFocus() {
    QWidget* focus = firstFocusable(*this, /*fieldsOnly=*/true);
    if (focus == nullptr && default_ && default_->isEnabled() && default_->isVisibleTo(this) &&
        (default_->focusPolicy() & Qt::TabFocus)) {
        focus = default_;
    }
    if (focus == nullptr) focus = firstFocusable(*this);
    (focus != nullptr ? focus : content_)->setFocus(Qt::OtherFocusReason);
}

WindowSheet::~WindowSheet() {
    closing_ = true;
    // The content's focus goes with it below, after this sheet is no longer one.
    disconnect(qApp, &QApplication::focusChanged, this, nullptr);
    if (QWidget* window = parentWidget()) {
        window->removeEventFilter(this);
        restack(*window);
        if (focusBefore_ && focusBefore_->isEnabled() && focusBefore_->isVisible()) {
            focusBefore_->setFocus(Qt::OtherFocusReason);
        } else if (WindowSheet* under = topSheet(*window)) {
            under->takeFocus();
        }
    }
}

WindowSheet* WindowSheet::topSheet(const QWidget& window) {
    WindowSheet* top = nullptr;
    for (QObject* child : window.children()) {
        auto* sheet = qobject_cast<WindowSheet*>(child);
        if (sheet == nullptr || sheet->closing_ || sheet->isHidden()) continue;
        if (top == nullptr || sheet->order_ > top->order_) top = sheet;
    }
    return top;
}

void WindowSheet::restack(QWidget& window) {
    WindowSheet* top = topSheet(window);
    for (QObject* child : window.children()) {
        auto* part = qobject_cast<QWidget*>(child);
        if (part == nullptr || part->isWindow()) continue;
        auto* sheet = qobject_cast<WindowSheet*>(part);
        if (sheet != nullptr && sheet->closing_) continue;
        setBlocked(*part, top != nullptr && part != top);
    }
    if (top != nullptr) top->raise();
}

void WindowSheet::growWindow() {
    // A window smaller than the sheet grows to hold it, as a desktop sheet makes its window grow.
    QWidget& window = *parentWidget();
    const QSize needed = size_ + QSize(2 * kMargin, 2 * kMargin);
    if (window.width() < needed.width() || window.height() < needed.height()) {
        window.resize(window.size().expandedTo(needed).expandedTo(window.minimumSize()));
    }
}

void WindowSheet::place() {
    const QWidget& window = *parentWidget();
    placing_ = true;
    setGeometry(window.rect());
    const QSize shown = size_.boundedTo(window.size());
    content_->setGeometry((width() - shown.width()) / 2, std::max(0, (height() - shown.height()) / 2),
                          shown.width(), shown.height());
    placing_ = false;
    update();
}

bool WindowSheet::eventFilter(QObject* watched, QEvent* event) {
    if (watched == content_ && event->type() == QEvent::Resize && !placing_ && content_->size() != size_) {
        size_ = content_->size();
        growWindow();
        place();
    }
    if (watched == parentWidget()) {
        if (event->type() == QEvent::Resize) place();
        // A part joining the window while a sheet is up is blocked like the rest.
        if (event->type() == QEvent::ChildPolished && !closing_) restack(*parentWidget());
    }
    return QWidget::eventFilter(watched, event);
}

void WindowSheet::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        emit dismissRequested();
        return;
    }
    if (isReturn(*event)) {
        // Reaching the sheet means no field took Return for itself (a multi-line field does).
        auto* focused = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
        QAbstractButton* pressed = focused != nullptr && isAncestorOf(focused) ? focused : default_.data();
        if (pressed != nullptr && pressed->isEnabled() && pressed->isVisibleTo(this)) {
            pressed->click();
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

void WindowSheet::paintEvent(QPaintEvent*) {
    const KitEnvironment env = kitEnvironment(this);
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, env.dark() ? 110 : 70));
    // The panel's drop shadow, drawn here in full: the content's own panel cannot draw
    // outside the content.
    p.setRenderHint(QPainter::Antialiasing);
    paintShadow(p, continuousRoundedRect(QRectF(content_->geometry()), ModalScaffold::kCornerRadius),
                modalScaffoldLook(env).shadow);
}

void WindowSheet::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous()) restack(*parentWidget());
}

void WindowSheet::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!event->spontaneous() && !closing_) restack(*parentWidget());
}

}  // namespace hushwarden::kit
