#pragma once

#include <QColor>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>

class QAbstractButton;
class QPainter;
class QStyleOption;

namespace hushwarden::kit {

// The focus ring's stroke width.
inline constexpr qreal kFocusRingWidth = 2;

// Whether a control shows its focus ring: it has focus and the focus last moved in its window
// by the keyboard (Tab, Shift+Tab, a shortcut), as desktop toolkits show it; a click leaves
// no ring. Text fields show theirs whenever they have focus, since typing goes there.
[[nodiscard]] bool showsKeyboardFocus(const QWidget* widget);
[[nodiscard]] bool showsKeyboardFocus(const QStyleOption* option);

// Qt marks a window when focus moves in it by Tab but never unmarks it; this watches the
// application (once; later calls keep the first watcher) and unmarks a window when a mouse
// button is pressed in it, so a click hides the rings until the keyboard is used again. Any
// key but a modifier marks it too: Return or Space on a button may move focus as Tab does.
void hideFocusRingsOnClick();

// Shift+F10 acts as the Menu key, as in the desktop's other applications: the control with the
// keyboard gets the keyboard's context menu event (a list opens its current row's menu). Qt gives
// the key no meaning on Linux. Watches the application, once.
void openMenuOnShiftF10();

// Return or Enter presses the button while it has the keyboard, as Space does, also outside a
// dialog (Qt's buttons answer Return only in dialogs): a person who tabbed to "Delete" on a
// page presses it with the same key as in a sheet. With a modifier the key goes on as usual.
void pressOnReturn(QAbstractButton* button);

// Where the keyboard was in a window before a sheet or dialog opened over it: the control, and
// its name, since a page may draw the control anew meanwhile (a detail panel that follows the
// model).
struct FocusMark {
    QPointer<QWidget> control;
    QPointer<QWidget> window;
    QString name;
};
[[nodiscard]] FocusMark markFocus(const QWidget& window);
// A control drawn anew disabled for a moment (a button while an operation runs) cannot hold the
// keyboard: `holder` holds it meanwhile, standing for the control of that name, so that the next
// drawing and a closing sheet or dialog find the control again by its name.
void holdFocusFor(QWidget& holder, const QString& name);
// The name of the control that has the keyboard, or of the one a holder stands for.
[[nodiscard]] QString focusName(const QWidget& control);
// Gives the keyboard back to the marked control, or to the enabled control of the same name in
// its window; false when neither is there to take it.
bool returnFocus(const FocusMark& mark);
// Watches the application (once) so that every dialog over a window (an alert, a file or
// colour chooser, the password prompt) hands the keyboard back where it was when it closes.
void returnFocusAfterDialogs();

// The one focus ring of every control: a solid accent outline along the edge of `bounds`,
// rounded like the control, the same in light and dark. It is laid just inside `bounds` so that
// a control painting its own rectangle does not cut it off.
void paintFocusRing(QPainter& painter, const QRectF& bounds, qreal cornerRadius, const QColor& accent);

}  // namespace hushwarden::kit
