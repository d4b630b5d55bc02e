/*
 * Builds the small widgets the editor's views share: kit inputs and toggles set up one way, and
 * captions, symbols and notices coloured from the kit environment. Captions, notices and text
 * fields keep their colours in a palette, so a palette change has to put them back: captions and
 * notices do it in changeEvent, a text field through an event filter. Each of these writes a
 * colour only if it differs, which ends the loop that its own write starts. EditorSymbol and
 * EditorSymbolButton store no colour and work it out at each paint.
 */
#include "app/editor/EditorControls.h"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/components/KitColor.h"
#include "app/components/KitFocus.h"
#include "app/components/KitLook.h"
#include "app/components/KitStyle.h"
#include "app/components/KitSymbols.h"
#include "app/components/Surfaces.h"

namespace hushwarden {

namespace {

// Warning and error ask for the text variant of the tint, which is darker on the light scheme. The
// return after the switch covers a value outside the enumerators.
QColor toneColor(CaptionTone tone, const kit::KitEnvironment& env) {
    switch (tone) {
    case CaptionTone::secondary: return kit::SystemColors::secondaryText(env);
    case CaptionTone::warning: return editorTintColor(EditorTint::warning, env, true);
    case CaptionTone::error: return editorTintColor(EditorTint::error, env, true);
    case CaptionTone::plain: return kit::SystemColors::primaryText(env);
    }
    return kit::SystemColors::primaryText(env);
}

// Sets one colour role only when it differs: a palette change re-enters changeEvent.
void setRole(QWidget* widget, QPalette::ColorRole role, const QColor& color) {
    if (widget->palette().color(role) == color) return;
    QPalette palette = widget->palette();
    // Given no colour group, setColor writes the active, inactive and disabled groups alike, so
    // the text keeps this colour when the widget is disabled.
    palette.setColor(role, color);
    widget->setPalette(palette);
}

// The kit's input gives its text one colour in every state; a disabled field (the name of
// a variable being edited) shows its text dimmed, re-applied whenever the kit restyles it.
class DisabledTextDimmer final : public QObject {
public:
    using QObject::QObject;

protected:
    // Runs before the field sees the event and returns false, so the field still handles it. The
    // setPalette call below sends a nested PaletteChange; that one finds the dimmed colour already
    // in place and goes no further.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::PaletteChange) {
            // The cast holds because the filter is installed only on an input's text field.
            auto* field = static_cast<QWidget*>(watched);
            QPalette palette = field->palette();
            const QColor dimmed = kit::SystemColors::secondaryText(kit::kitEnvironment(field));
            if (palette.color(QPalette::Disabled, QPalette::Text) != dimmed) {
                palette.setColor(QPalette::Disabled, QPalette::Text, dimmed);
                field->setPalette(palette);
            }
        }
        return false;
    }
};

}  // namespace

EditorTextInput* makeEditorTextInput(const QString& prompt, const QString& symbol, const QString& accessibleName,
                                     const QString& identifier, bool monospaced, QWidget* parent) {
    auto* input = new kit::StyledInput(prompt, symbol, 240, accessibleName, identifier, parent);
    // The kit's input has a fixed width; in a form row it takes the row's width.
    input->setMinimumWidth(160);
    input->setMaximumWidth(QWIDGETSIZE_MAX);
    input->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    if (monospaced) {
        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // The fixed-pitch font takes the pixel size of the body style, so monospaced and ordinary
        // fields show text of the same size.
        font.setPixelSize(kit::kitFont(kit::TextStyle::body, QFont::Normal).pixelSize());
        input->field()->setFont(font);
    } else {
        input->field()->setFont(kit::kitFont(kit::TextStyle::body, QFont::Normal));
    }
    // The field is also the filter's parent, so the filter is deleted along with it.
    input->field()->installEventFilter(new DisabledTextDimmer(input->field()));
    // The filter acts only on a palette change, so one is sent by hand to dim the disabled text
    // from the start. sendEvent returns after delivery, which is why the event can live on the
    // stack.
    QEvent restyled(QEvent::PaletteChange);
    QCoreApplication::sendEvent(input->field(), &restyled);
    return input;
}

void showText(EditorTextInput* input, const QString& text) {
    if (input->field()->text() != text) input->field()->setText(text);
}

EditorToggle* makeEditorToggle(const QString& title, const QString& identifier, QWidget* parent) {
    auto* toggle = new kit::StyledToggle(title, parent);
    toggle->setObjectName(identifier);
    toggle->setAccessibleName(title);
    return toggle;
}

QColor editorTintColor(EditorTint tint, const kit::KitEnvironment& env, bool asText) {
    QColor color;
    switch (tint) {
    // Accent and secondary return here as they are; only warning, error and success go on to the
    // darkening below.
    case EditorTint::accent: return env.readable();
    case EditorTint::secondary: return kit::SystemColors::secondaryText(env);
    case EditorTint::warning: color = kit::SystemColors::orange(env); break;
    case EditorTint::error: color = kit::SystemColors::red(env); break;
    // The kit has no green; the system green of each scheme.
    case EditorTint::success: color = env.dark() ? QColor(0x30, 0xD1, 0x58) : QColor(0x28, 0xA7, 0x45); break;
    }
    if (asText && !env.dark()) color = kit::mix(color, kit::black(), 0.28);
    return color;
}

bool applyEditorScheme(QWidget* root) {
    const QPalette palette = kit::kitPalette(kit::kitEnvironment(root));
    // Setting a palette sends a change event through the subtree, and the editor calls this
    // from its own change handler: only a real change is applied.
    if (root->palette() == palette) return false;
    root->setPalette(palette);
    return true;
}

// The colour is looked up through this widget's environment, so a caption made without a parent
// gets it again when a parent is set, through changeEvent.
EditorCaption::EditorCaption(CaptionTone tone, QWidget* parent) : QLabel(parent), tone_(tone) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setFont(kit::kitFont(kit::TextStyle::callout, QFont::Normal));
    recolor();
}

void EditorCaption::setTone(CaptionTone tone) {
    if (tone_ == tone) return;
    tone_ = tone;
    recolor();
}

void EditorCaption::showText(const QString& text) {
    if (this->text() != text) setText(text);
    // isHidden reports the caption's own flag, while isVisible would also be false under a parent
    // that is not yet shown. The comparison therefore works before the view appears.
    if (isHidden() != text.isEmpty()) setVisible(!text.isEmpty());
}

// The left margin is one line height plus a gap of 5, so a font 16 pixels high gives 21, and
// wrapped lines stay clear of the symbol too. The height is measured here, so the font has to be
// set before the symbol.
void EditorCaption::setSymbol(const QString& symbol) {
    symbol_ = symbol;
    const int side = fontMetrics().height();
    setContentsMargins(symbol.isEmpty() ? 0 : side + 5, 0, 0, 0);
    update();
}

void EditorCaption::paintEvent(QPaintEvent* event) {
    QLabel::paintEvent(event);
    if (symbol_.isEmpty()) return;
    QPainter painter(this);
    const int side = fontMetrics().height();
    // The symbol sits in the margin beside the first line, inset by one pixel: a line height of 16
    // gives a 14 by 14 symbol.
    kit::paintSymbol(painter, symbol_, QRectF(0, 0, side, side).adjusted(1, 1, -1, -1),
                     palette().color(QPalette::WindowText));
}

void EditorCaption::recolor() { setRole(this, QPalette::WindowText, toneColor(tone_, kit::kitEnvironment(this))); }

// A new parent can bring another environment, so it recolours just as a palette change does.
void EditorCaption::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) recolor();
}

EditorSymbol::EditorSymbol(const QString& name, EditorTint tint, int side, bool disc, QWidget* parent)
    : QWidget(parent), name_(name), tint_(tint), disc_(disc) {
    setFixedSize(side, side);
    // Clicks pass through to whatever lies beneath, so a symbol placed on a control does not block
    // it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void EditorSymbol::setSymbol(const QString& name, EditorTint tint) {
    if (name == name_ && tint == tint_) return;
    name_ = name;
    tint_ = tint;
    update();
}

void EditorSymbol::paintEvent(QPaintEvent*) {
    const kit::KitEnvironment env = kit::kitEnvironment(this);
    const QColor color = editorTintColor(tint_, env);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF box(rect());
    if (disc_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(kit::at(color, env.dark() ? 0.22 : 0.16));
        // The half-pixel inset keeps the smoothed edge of the disc inside the widget.
        painter.drawEllipse(box.adjusted(0.5, 0.5, -0.5, -0.5));
        // Taking 26 percent off each side leaves 48 percent for the symbol: on a badge of 40 the
        // inset is 10.4 and the symbol box 19.2 wide.
        box = box.adjusted(box.width() * 0.26, box.height() * 0.26, -box.width() * 0.26, -box.height() * 0.26);
    } else {
        box = box.adjusted(1, 1, -1, -1);
    }
    kit::paintSymbol(painter, name_, box, editorTintColor(tint_, env, true));
}

EditorSymbolButton::EditorSymbolButton(const QString& symbol, int side, QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol), side_(side) {
    // The button is reached with Tab, but a click does not take the focus away from the field
    // being edited.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    kit::updatePointingHandCursor(this);
}

// The extra 8 leaves 4 pixels on each side of the symbol, and the focus ring reaches 3 of them.
// With a side of 14 the button is 22 wide, the symbol spans 4 to 18 and the ring 1 to 21.
QSize EditorSymbolButton::sizeHint() const { return {side_ + 8, side_ + 8}; }

void EditorSymbolButton::paintEvent(QPaintEvent*) {
    const kit::KitEnvironment env = kit::kitEnvironment(this);
    QColor color = kit::SystemColors::secondaryText(env);
    // Multiplies the alpha the colour already has, so a translucent secondary text colour gets
    // fainter and not stronger.
    if (!isEnabled()) color = kit::at(color, color.alphaF() * kit::kDisabledOpacity);
    if (isDown()) color = kit::SystemColors::primaryText(env);
    QPainter painter(this);
    const QRectF box((width() - side_) / 2.0, (height() - side_) / 2.0, side_, side_);
    kit::paintSymbol(painter, symbol_, box, color);
    if (kit::showsKeyboardFocus(this)) {
        const QRectF ring = box.adjusted(-3, -3, 3, 3);
        kit::paintFocusRing(painter, ring, ring.height() / 2, env.accent);
    }
}

void EditorSymbolButton::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    // The cursor is set from the button's state, so it is worked out again when the button is
    // enabled or disabled.
    if (event->type() == QEvent::EnabledChange) kit::updatePointingHandCursor(this);
}

// The labels are collected in title_ and lines_ while the column is built, and recolor() runs last
// because it colours only what those two hold.
EditorNotice::EditorNotice(const QString& symbol, const QString& title, const QStringList& lines, double opacity,
                           const QString& identifier, QWidget* parent)
    : QWidget(parent) {
    setObjectName(identifier);
    const kit::KitEnvironment env = kit::kitEnvironment(parent);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* surface = new kit::AdaptiveStatusSurface(env.accent, opacity, 10, this);
    outer->addWidget(surface);
    auto* row = new QHBoxLayout(surface);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(10);
    row->addWidget(new EditorSymbol(symbol, EditorTint::accent, 16, false, surface), 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(title.isEmpty() ? 4 : 3);
    if (!title.isEmpty()) {
        title_ = new QLabel(title, surface);
        title_->setTextFormat(Qt::PlainText);
        title_->setFont(kit::kitFont(kit::TextStyle::callout, QFont::DemiBold));
        column->addWidget(title_);
    }
    for (const QString& line : lines) {
        auto* label = new QLabel(line, surface);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setFont(kit::kitFont(kit::TextStyle::callout, QFont::Normal));
        column->addWidget(label);
        lines_.append(label);
    }
    row->addLayout(column, 1);
    recolor();
}

void EditorNotice::recolor() {
    const kit::KitEnvironment env = kit::kitEnvironment(this);
    // On an adapted (opaque) plate the text turns primary, as the kit's status text does.
    const bool adapted = kit::isAdapted(env);
    // title_ stays null in a notice made with an empty title.
    if (title_ != nullptr) {
        setRole(title_, QPalette::WindowText,
                adapted ? kit::adaptiveStatusForeground(env, env.accent) : kit::SystemColors::primaryText(env));
    }
    for (QLabel* line : lines_) {
        setRole(line, QPalette::WindowText,
                adapted ? kit::adaptiveStatusForeground(env, env.accent) : kit::SystemColors::secondaryText(env));
    }
}

void EditorNotice::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) recolor();
}

}  // namespace hushwarden
