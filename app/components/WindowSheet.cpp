#include "app/components/WindowSheet.h"

#include <algorithm>
#include <vector>

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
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

// How much of a window's length the content takes on one axis, and the room left before it.
struct Span {
    int length;
    int margin;
};

// The content at its length with room on both sides where the window has it; else shrunk
// toward its minimum to fit, the room the last to go; else at its minimum, with the room at
// its ends, scrolled.
Span fit(int wanted, int minimum, int available, int room) {
    if (wanted + 2 * room <= available) return {wanted, room};
    const int length = std::max(minimum, available - 2 * room);
    if (length <= available) return {length, (available - length) / 2};
    return {minimum, room};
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
    focusBefore_ = markFocus(window);
    // The scroll area and its page are see-through: the dimmed window and the panel's shadow,
    // drawn here, show around the content. The scroll area takes no focus itself: Tab goes
    // from control to control and each one it reaches scrolls into view.
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setAlignment(Qt::AlignCenter);
    scroll_->viewport()->setAutoFillBackground(false);
    page_ = new QWidget;
    content_->setParent(page_);
    scroll_->setWidget(page_);
    page_->setAutoFillBackground(false);
    content_->resize(size_);
    for (QScrollBar* bar : {scroll_->verticalScrollBar(), scroll_->horizontalScrollBar()}) {
        connect(bar, &QScrollBar::valueChanged, this, qOverload<>(&QWidget::update));  // the shadow follows
    }
    window.installEventFilter(this);
    // Content that changes its own size (the editor turning into the folder setup) stays centred.
    content_->installEventFilter(this);
    // The sheet goes with the widget that opened it, also one already hidden and waiting for
    // its deferred deletion, so its content never outlives what it works on.
    if (&anchor != &window) connect(&anchor, &QObject::destroyed, this, [this] { delete this; });
    // Nor does it outlive its content, which would leave the window blocked with nothing to answer.
    connect(content_, &QObject::destroyed, this, [this] {
        hide();
        deleteLater();
    });
    place();
    show();
    raise();
    // The focused control scrolls into view. A focused control that goes away (a row rebuilt,
    // a step changed) would leave the keyboard with nowhere to go while everything behind the
    // sheet is blocked: the top sheet takes it.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (closing_ || parentWidget() == nullptr) return;
        if (now != openedOn_) openedOn_ = nullptr;
        if (now != nullptr) {
            if (content_ && content_->isAncestorOf(now)) reveal(*now);
            return;
        }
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
    QWidget* focus = content_->focusWidget();
    if (focus != nullptr && isAncestorOf(focus)) {
        focus->setFocus(Qt::OtherFocusReason);
    } else {
        takeFocus();
        openedOn_ = window.focusWidget();
    }
}

void WindowSheet::setDefaultButton(QAbstractButton* button) {
    default_ = button;
    // Named after the sheet opened, and before the person moved: the sheet opens on it after
    // all where it has no text field.
    QWidget* window = parentWidget();
    if (openedOn_ && window != nullptr && window->focusWidget() == openedOn_ && topSheet(*window) == this) {
        takeFocus();
        openedOn_ = window->focusWidget();
    }
}

void WindowSheet::takeFocus() {
    QWidget* focus = firstFocusable(*this, /*fieldsOnly=*/true);
    if (focus == nullptr && default_ && default_->isEnabled() && default_->isVisibleTo(this) &&
        (default_->focusPolicy() & Qt::TabFocus)) {
        focus = default_;
    }
    if (focus == nullptr) focus = firstFocusable(*this);
    if (focus == nullptr) focus = content_;
    if (focus != nullptr) focus->setFocus(Qt::OtherFocusReason);
}

WindowSheet::~WindowSheet() {
    closing_ = true;
    // The content's focus goes with it below, after this sheet is no longer one.
    disconnect(qApp, &QApplication::focusChanged, this, nullptr);
    if (content_) disconnect(content_, nullptr, this, nullptr);  // it goes with this sheet now
    if (QWidget* window = parentWidget()) {
        window->removeEventFilter(this);
        restack(*window);
        // Back to the control that opened the sheet, or the one of its name a page drew since.
        WindowSheet* under = topSheet(*window);
        if (!returnFocus(focusBefore_) && under != nullptr) under->takeFocus();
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

void WindowSheet::place() {
    if (!content_) return;
    const QWidget& window = *parentWidget();
    placing_ = true;
    setGeometry(window.rect());
    scroll_->setGeometry(rect());
    // Never below what its layout needs, which would cut its controls.
    const QSize minimum = content_->minimumSize().expandedTo(content_->minimumSizeHint()).boundedTo(size_);
    const Span down = fit(size_.height(), minimum.height(), height(), kMargin);
    // A sheet that scrolls down has its scroll bar beside it, taking that much of the width.
    const int across = down.length + 2 * down.margin > height() ? width() - scroll_->verticalScrollBar()->sizeHint().width()
                                                                 : width();
    const Span side = fit(size_.width(), minimum.width(), across, kMargin);
    content_->setGeometry(side.margin, down.margin, side.length, down.length);
    page_->resize(side.length + 2 * side.margin, down.length + 2 * down.margin);
    placing_ = false;
    update();
}

namespace {

// Scrolls along one axis so that a span of `length` from `start` shows whole, with `room`
// around it where the view has it; a span longer than the view shows from its start, with the
// room before it.
void bringIntoView(QScrollBar& bar, int start, int length, int view, int room) {
    if (length + room >= view) {
        bar.setValue(start - room);
        return;
    }
    room = std::min(room, (view - length) / 2);
    if (start - room < bar.value()) {
        bar.setValue(start - room);
    } else if (start + length + room > bar.value() + view) {
        bar.setValue(start + length + room - view);
    }
}

// Scrolls the whole control into the area's view (the area's own ensureWidgetVisible shows
// only a field's text cursor).
void showWhole(QScrollArea& area, const QWidget& control, int room) {
    const QRect place(control.mapTo(area.widget(), QPoint()), control.size());
    const QSize view = area.viewport()->size();
    bringIntoView(*area.horizontalScrollBar(), place.x(), place.width(), view.width(), room);
    bringIntoView(*area.verticalScrollBar(), place.y(), place.height(), view.height(), room);
}

}  // namespace

void WindowSheet::reveal(QWidget& focused) {
    // Scroll areas inside the content bring the control into their view first, the innermost
    // first; then the sheet scrolls to show it. Both leave room around it where they have it: a
    // control flush against an area's edge reads as cut off by the footer below (a switch at
    // the foot of a form, its plate going on beneath).
    for (QWidget* part = focused.parentWidget(); part != nullptr && part != page_; part = part->parentWidget()) {
        if (auto* inner = qobject_cast<QScrollArea*>(part); inner != nullptr && inner->widget() != nullptr &&
                                                             inner->widget()->isAncestorOf(&focused)) {
            showWhole(*inner, focused, kMargin);
            // Content that grows or shrinks above the control later (a message coming for the
            // row before the one just added) would move it out of view again.
            connect(inner->verticalScrollBar(), &QAbstractSlider::rangeChanged, this, &WindowSheet::keepFocusInView,
                    Qt::UniqueConnection);
        }
    }
    showWhole(*scroll_, focused, kMargin);
}

void WindowSheet::keepFocusInView() {
    if (closing_ || !content_) return;
    QWidget* focused = QApplication::focusWidget();
    if (focused != nullptr && content_->isAncestorOf(focused)) reveal(*focused);
}

bool WindowSheet::eventFilter(QObject* watched, QEvent* event) {
    if (watched == content_ && event->type() == QEvent::Resize && !placing_ && content_->size() != size_) {
        size_ = content_->size();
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
    if (!content_) return;
    const QRect shown = QRect(content_->mapTo(this, QPoint()), content_->size()) &
                        QRect(scroll_->viewport()->mapTo(this, QPoint()), scroll_->viewport()->size());
    p.setRenderHint(QPainter::Antialiasing);
    paintShadow(p, continuousRoundedRect(QRectF(shown), ModalScaffold::kCornerRadius), modalScaffoldLook(env).shadow);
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
