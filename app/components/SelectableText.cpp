/*
 * Keeps a selectable label in a colour worked out from the kit's environment and draws a focus
 * ring over it. keepColor stores the colour rule and applies it through recolour, which
 * changeEvent then runs again after each palette or parent change. Until a rule is given, recolour
 * leaves the palette alone, so the label shows whatever colour its surroundings set.
 */
#include "app/components/SelectableText.h"

#include <QEvent>
#include <QPainter>
#include <QPalette>

#include "app/components/KitFocus.h"

namespace hushwarden::kit {

SelectableText::SelectableText(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setText(text);
    setWordWrap(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Qt lets keyboard-selectable text take the keyboard only by a click; Tab reaches it too.
    setFocusPolicy(Qt::StrongFocus);
    // Room for the ring around the text.
    setContentsMargins(4, 3, 4, 3);
}

void SelectableText::keepColor(std::function<QColor(const KitEnvironment&)> color) {
    color_ = std::move(color);
    recolour();
}

void SelectableText::recolour() {
    if (!color_) return;
    const QColor color = color_(kitEnvironment(this));
    QPalette palette = this->palette();
    // setPalette sends a PaletteChange, which comes back here through changeEvent; stopping once
    // both roles hold the colour is what ends that loop.
    if (palette.color(QPalette::WindowText) == color && palette.color(QPalette::Text) == color) return;
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    setPalette(palette);
}

void SelectableText::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) recolour();
}

void SelectableText::paintEvent(QPaintEvent* event) {
    QLabel::paintEvent(event);
    if (!showsKeyboardFocus(this)) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintFocusRing(painter, QRectF(rect()), 6, kitEnvironment(this).accent);
}

}  // namespace hushwarden::kit
