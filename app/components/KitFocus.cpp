#include "app/components/KitFocus.h"

#include <QAbstractButton>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDialog>
#include <QHash>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QStyleOption>
#include <QWidget>
#include <algorithm>
#include <functional>

#include "app/components/KitShapes.h"

namespace hushwarden::kit {

bool showsKeyboardFocus(const QStyleOption* option) {
    return option != nullptr && option->state.testFlag(QStyle::State_HasFocus) &&
           option->state.testFlag(QStyle::State_KeyboardFocusChange);
}

bool showsKeyboardFocus(const QWidget* widget) {
    if (widget == nullptr || !widget->hasFocus()) return false;
    // Qt marks the window when focus moves by Tab, Shift+Tab or a shortcut and clears the mark
    // on a click; the style option reads that mark the same way for stock widgets.
    QStyleOption option;
    option.initFrom(widget);
    return showsKeyboardFocus(&option);
}

namespace {

class ReturnPresser final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        const auto& key = static_cast<const QKeyEvent&>(*event);
        if ((key.key() != Qt::Key_Return && key.key() != Qt::Key_Enter) ||
            (key.modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
            return false;
        }
        auto* button = static_cast<QAbstractButton*>(watched);
        if (!button->isEnabled()) return false;
        button->click();
        return true;
    }
};

class ShiftF10MenuKey final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
        const auto& key = static_cast<const QKeyEvent&>(*event);
        if (key.key() != Qt::Key_F10 || key.isAutoRepeat() ||
            (key.modifiers() & ~Qt::KeypadModifier) != Qt::ShiftModifier) {
            return false;
        }
        auto* control = static_cast<QWidget*>(watched);
        // An open menu keeps its keys: the key is the menu key of a window's control only.
        if (control->window()->windowType() == Qt::Popup) return false;
        // Where the Menu key would place it: at the text cursor or the current row when the
        // control has one, else at its middle.
        const QRect cursor = control->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        const QPoint position = cursor.isValid() ? cursor.center() : control->rect().center();
        QContextMenuEvent menu(QContextMenuEvent::Keyboard, position, control->mapToGlobal(position), Qt::NoModifier);
        QApplication::sendEvent(control, &menu);
        return true;
    }
};

bool takesKeyboard(const QWidget& control) {
    return control.isVisible() && control.isEnabled() && (control.focusPolicy() & Qt::TabFocus);
}

class DialogFocusWatcher final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show && event->type() != QEvent::Hide) return false;
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (dialog == nullptr || !dialog->isWindow() || dialog->parentWidget() == nullptr) return false;
        if (event->type() == QEvent::Show) {
            const QWidget* window = dialog->parentWidget()->window();
            if (window->focusWidget() != nullptr) marks_.insert(dialog, markFocus(*window));
            return false;
        }
        const FocusMark mark = marks_.take(dialog);
        if (!mark.window) return false;
        // After Qt has given the window its focus back, which lands on whatever comes first
        // when the control that had it is gone.
        QMetaObject::invokeMethod(mark.window, [mark] { returnFocus(mark); }, Qt::QueuedConnection);
        return false;
    }

private:
    QHash<QObject*, FocusMark> marks_;
};

class ClickFocusWatcher final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
            markKeyboardUse(*static_cast<QWidget*>(watched)->window(), static_cast<const QKeyEvent&>(*event));
        }
        if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType()) {
            QWidget* window = static_cast<QWidget*>(watched)->window();
            if (window->testAttribute(Qt::WA_KeyboardFocusChange)) {
                window->setAttribute(Qt::WA_KeyboardFocusChange, false);
                // The press may already have moved focus; the ring goes from wherever it is.
                window->update();
                if (QWidget* focused = window->focusWidget()) focused->update();
            }
        }
        return false;
    }

private:
    // A key that presses a button or moves in a list (Return, Space, the arrows) can move focus
    // as Tab does, to the next step's control or back from a closed sheet: the window shows its
    // ring from then on, as after Tab, until a click.
    static void markKeyboardUse(QWidget& window, const QKeyEvent& key) {
        switch (key.key()) {
            case Qt::Key_Shift:
            case Qt::Key_Control:
            case Qt::Key_Alt:
            case Qt::Key_Meta:
            case Qt::Key_AltGr:
            case Qt::Key_Super_L:
            case Qt::Key_Super_R: return;
            default: break;
        }
        if (window.testAttribute(Qt::WA_KeyboardFocusChange)) return;
        window.setAttribute(Qt::WA_KeyboardFocusChange);
        if (QWidget* focused = window.focusWidget()) focused->update();
    }
};

}  // namespace

namespace {
constexpr const char* kStandsFor = "hushwarden.focusStandsFor";
}  // namespace

void holdFocusFor(QWidget& holder, const QString& name) {
    if (holder.focusPolicy() == Qt::NoFocus) holder.setFocusPolicy(Qt::ClickFocus);
    holder.setProperty(kStandsFor, name);
    holder.setFocus(Qt::OtherFocusReason);
}

QString focusName(const QWidget& control) {
    const QVariant standsFor = control.property(kStandsFor);
    return standsFor.isValid() ? standsFor.toString() : control.objectName();
}

FocusMark markFocus(const QWidget& window) {
    QWidget* control = window.focusWidget();
    // A holder is not where the keyboard goes back to: the control it stands for is.
    const bool holds = control != nullptr && control->property(kStandsFor).isValid();
    return {holds ? nullptr : control, const_cast<QWidget*>(&window), control != nullptr ? focusName(*control) : QString()};
}

bool returnFocus(const FocusMark& mark) {
    if (mark.control && takesKeyboard(*mark.control)) {
        mark.control->setFocus(Qt::OtherFocusReason);
        return true;
    }
    if (!mark.window || mark.name.isEmpty()) return false;
    // By hand rather than findChildren: a window deleting its children (its sheets among them)
    // holds empty places in its list of children meanwhile.
    const std::function<QWidget*(const QObject&)> find = [&](const QObject& parent) -> QWidget* {
        for (QObject* child : parent.children()) {
            if (child == nullptr || !child->isWidgetType()) continue;
            auto* widget = static_cast<QWidget*>(child);
            if (widget->isWindow()) continue;
            if (widget->objectName() == mark.name && takesKeyboard(*widget)) return widget;
            if (QWidget* found = find(*widget)) return found;
        }
        return nullptr;
    };
    QWidget* candidate = find(*mark.window);
    if (candidate == nullptr) return false;
    candidate->setFocus(Qt::OtherFocusReason);
    return true;
}

void returnFocusAfterDialogs() {
    static QPointer<DialogFocusWatcher> watcher;
    if (watcher != nullptr || qApp == nullptr) return;
    watcher = new DialogFocusWatcher(qApp);
    qApp->installEventFilter(watcher);
}

void hideFocusRingsOnClick() {
    static QPointer<ClickFocusWatcher> watcher;
    if (watcher != nullptr || qApp == nullptr) return;
    watcher = new ClickFocusWatcher(qApp);
    qApp->installEventFilter(watcher);
}

void openMenuOnShiftF10() {
    static QPointer<ShiftF10MenuKey> watcher;
    if (watcher != nullptr || qApp == nullptr) return;
    watcher = new ShiftF10MenuKey(qApp);
    qApp->installEventFilter(watcher);
}

void pressOnReturn(QAbstractButton* button) { button->installEventFilter(new ReturnPresser(button)); }

void paintFocusRing(QPainter& painter, const QRectF& bounds, qreal cornerRadius, const QColor& accent) {
    const qreal half = kFocusRingWidth / 2;
    const QRectF ring = bounds.adjusted(half, half, -half, -half);
    if (ring.isEmpty()) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(1);
    painter.setBrush(Qt::NoBrush);
    QColor solid = accent;
    solid.setAlphaF(1);
    painter.setPen(QPen(solid, kFocusRingWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(continuousRoundedRect(ring, std::max<qreal>(cornerRadius - half, 0)));
    painter.restore();
}

}  // namespace hushwarden::kit
