/*
 * Turns key presses, pastes, input method commits and mouse gestures into edits and cursor moves
 * on a shared text buffer, and paints dots in place of its content. Insertions meet in insert(),
 * which checks, converts, stores and wipes the text; removals go through removeAtCursor() and most
 * cursor moves through moveCursor(). The selection is the span between two byte offsets, while the
 * drawing code counts scalars, one dot each. The buffer can change from outside, so key, input
 * method and mouse press handlers pull both offsets back inside it before using them.
 */
#include "app/editor/SecretValueField.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "app/components/KitColor.h"
#include "app/components/KitFocus.h"
#include "app/components/KitLook.h"
#include "app/components/KitShapes.h"
#include "app/components/KitSymbols.h"
#include "app/components/SecretText.h"
#include "app/components/StyledInput.h"
#include "app/editor/EditorControls.h"

namespace hushwarden {

namespace {

// Steps over a high surrogate together with the low one after it, so a low surrogate met on its
// own has no partner. D83D DE00 passes; D83D alone, or DE00 first, is reported.
bool hasLoneSurrogate(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate()) {
            if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate()) return true;
            ++i;
        } else if (c.isLowSurrogate()) {
            return true;
        }
    }
    return false;
}

// Screen readers hear a password field with its name, never its content: the interface
// answers no value, and offers no text or value interface through which the characters could
// be read back (the field keeps no text of its own to give anyway).
class SecretValueAccessible final : public QAccessibleWidget {
public:
    explicit SecretValueAccessible(QWidget* field) : QAccessibleWidget(field, QAccessible::EditableText) {}
    // Answers just the descriptive texts. A request for the value lands in the default branch and
    // gets an empty string.
    QString text(QAccessible::Text t) const override {
        switch (t) {
        case QAccessible::Name:
        case QAccessible::Description:
        case QAccessible::Help: return QAccessibleWidget::text(t);
        default: return {};
        }
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.editable = true;
        s.passwordEdit = true;
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface || type == QAccessible::EditableTextInterface ||
            type == QAccessible::ValueInterface) {
            return nullptr;
        }
        return QAccessibleWidget::interface_cast(type);
    }
};

// Qt offers objects of other classes here too; nullptr leaves them to the other factories. The
// name must match the meta-object's, namespace included, so renaming the class means changing this
// string.
QAccessibleInterface* secretValueAccessibleFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("hushwarden::SecretValueField") && object->isWidgetType()) {
        return new SecretValueAccessible(static_cast<QWidget*>(object));
    }
    return nullptr;
}

}  // namespace

// Keeps a reference, so the buffer must outlive the field. Both ends of the selection start after
// whatever text the buffer already holds, with nothing selected.
SecretValueField::SecretValueField(SecretTextBuffer& buffer, std::size_t maximumBytes, QWidget* parent)
    : QWidget(parent), buffer_(buffer), maximumBytes_(maximumBytes), anchor_(buffer.size()), cursor_(buffer.size()) {
    // A function-local static runs its initialiser once per process, so opening more fields does
    // not install the factory again.
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(secretValueAccessibleFactory);
        return true;
    }();
    (void)accessibleInstalled;
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    setContextMenuPolicy(Qt::NoContextMenu);
    setCursor(Qt::IBeamCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFont(kit::kitFont(kit::TextStyle::body, QFont::Normal));
    // The kit input's accent glow while focused, drawn around the plate.
    setGraphicsEffect(new kit::FinishEffect(
        [this] {
            return kit::Finish{plate(), {kit::styledInputLook(kit::kitEnvironment(this), hasFocus()).glow}, 1, 1, false};
        },
        kit::shadowReach({{}, 14, {0, 0}}), this));
}

SecretValueField::~SecretValueField() = default;

// Old offsets mean nothing in the new content, so the cursor goes to its end, and a held half of a
// surrogate pair is dropped with them. edited() is not emitted, since the change did not come from
// the person typing.
void SecretValueField::bufferReplaced() {
    anchor_ = cursor_ = buffer_.size();
    pendingHighSurrogate_ = 0;
    setRefusal(QString());
    update();
}

QSize SecretValueField::sizeHint() const {
    return {fontMetrics().horizontalAdvance(QLatin1Char('x')) * 24 + 2 * kit::StyledInput::kMargin,
            kit::StyledInput::kHeight};
}

QPainterPath SecretValueField::plate() const {
    return kit::continuousRoundedRect(QRectF(rect()), kit::StyledInput::kCornerRadius);
}

QVariant SecretValueField::inputMethodQuery(Qt::InputMethodQuery query) const {
    switch (query) {
    case Qt::ImEnabled: return true;
    // Where an input method puts its window: the cursor's place among the dots, nothing more.
    case Qt::ImCursorRectangle: return cursorRectangle();
    case Qt::ImHints:
        return static_cast<int>(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                                Qt::ImhNoAutoUppercase | Qt::ImhMultiLine);
    case Qt::ImSurroundingText:
    case Qt::ImCurrentSelection:
    case Qt::ImTextBeforeCursor:
    case Qt::ImTextAfterCursor: return QString();  // the value is never handed to an input method
    default: return QWidget::inputMethodQuery(query);
    }
}

// Signals only a real change. insert() and removeAtCursor() can therefore clear the refusal after
// each edit without sending a signal per keystroke.
void SecretValueField::setRefusal(const QString& refusal) {
    if (refusal == refusal_) return;
    refusal_ = refusal;
    emit refusalChanged(refusal_);
}

void SecretValueField::clearSelection() {
    if (!hasSelection()) return;
    anchor_ = cursor_;
    update();
}

// The presenter may shorten the buffer behind the field's back (a save clears it).
void SecretValueField::keepInsideBuffer() noexcept {
    // If both offsets stood at 20 and the buffer was cleared, they become 0. Left at 20, the next
    // insertion would make the buffer's replace() throw out_of_range.
    anchor_ = std::min(anchor_, buffer_.size());
    cursor_ = std::min(cursor_, buffer_.size());
}

// Drops a held high surrogate, because its second half would otherwise be joined to it at a
// different place. Leaving the anchor alone is what extends a selection.
void SecretValueField::moveCursor(std::size_t position, bool select) {
    pendingHighSurrogate_ = 0;
    cursor_ = std::min(position, buffer_.size());
    if (!select) anchor_ = cursor_;
    update();
}

// Runs in a fixed order: join a held half, hold back a new one, refuse broken text, convert, check
// the size, then store. A refusal leaves the buffer, cursor and selection as they were, and both
// the UTF-16 and the UTF-8 copy are wiped on the way out.
void SecretValueField::insert(QString text) {
    // U+1F600 may arrive as D83D and then DE00: the first call stores D83D and returns, and the
    // second puts it in front of DE00 and inserts four UTF-8 bytes. If ordinary text follows
    // instead, the joined string fails the check below.
    if (pendingHighSurrogate_ != 0) {
        text.prepend(QChar(pendingHighSurrogate_));
        pendingHighSurrogate_ = 0;
    }
    // A key press may deliver the two halves of a pair one at a time: hold a trailing
    // high surrogate for the next event instead of refusing it.
    if (!text.isEmpty() && text.back().isHighSurrogate()) {
        pendingHighSurrogate_ = text.back().unicode();
        text.chop(1);
        if (text.isEmpty()) return;
    }
    // Has to come before toUtf8(), which would silently put a replacement in place of the lone
    // half and so store a different value.
    if (hasLoneSurrogate(text)) {
        wipe(text);
        setRefusal(tr("This text contains an incomplete character and was not added. Paste it again."));
        return;
    }
    QByteArray utf8 = text.toUtf8();
    wipe(text);
    const std::size_t from = selectionStart();
    const std::size_t to = selectionEnd();
    // The selected bytes count as already gone. With a limit of 100, 98 bytes held and 4 selected,
    // an insertion of 6 just fits: 98 - 4 + 6 = 100. The selection lies inside the buffer, so the
    // subtraction cannot wrap.
    if (buffer_.size() - (to - from) + static_cast<std::size_t>(utf8.size()) > maximumBytes_) {
        wipe(utf8);
        setRefusal(tr("This value is longer than Hushwarden can store. Nothing was added."));
        return;
    }
    buffer_.replace(from, to, std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    anchor_ = cursor_ = from + static_cast<std::size_t>(utf8.size());
    wipe(utf8);
    setRefusal(QString());
    update();
    emit edited();
}

// An empty selection is first widened by one whole scalar, so a four-byte character goes in one
// press. At the start or end of the text the boundary functions return the same offset and nothing
// is removed.
void SecretValueField::removeAtCursor(bool backwards) {
    pendingHighSurrogate_ = 0;
    std::size_t from = selectionStart();
    std::size_t to = selectionEnd();
    if (from == to) {
        if (backwards) from = buffer_.previousBoundary(cursor_);
        else to = buffer_.nextBoundary(cursor_);
    }
    if (from != to) buffer_.remove(from, to);
    anchor_ = cursor_ = from;
    setRefusal(QString());
    update();
    emit edited();
}

// Looks the key up in a table of the platform's standard bindings, then works out a byte offset
// for moveCursor(). The first matching row wins.
bool SecretValueField::moveByKey(QKeyEvent* event) {
    enum class To { next, previous, start, end };
    struct Move {
        QKeySequence::StandardKey key;
        To to;
        bool select;
    };
    // The mask is one line, whatever line breaks the value holds: line and document ends agree.
    static constexpr Move moves[] = {
        {QKeySequence::MoveToNextChar, To::next, false},
        {QKeySequence::MoveToPreviousChar, To::previous, false},
        {QKeySequence::SelectNextChar, To::next, true},
        {QKeySequence::SelectPreviousChar, To::previous, true},
        {QKeySequence::MoveToStartOfLine, To::start, false},
        {QKeySequence::MoveToEndOfLine, To::end, false},
        {QKeySequence::MoveToStartOfDocument, To::start, false},
        {QKeySequence::MoveToEndOfDocument, To::end, false},
        {QKeySequence::SelectStartOfLine, To::start, true},
        {QKeySequence::SelectEndOfLine, To::end, true},
        {QKeySequence::SelectStartOfDocument, To::start, true},
        {QKeySequence::SelectEndOfDocument, To::end, true},
    };
    for (const Move& move : moves) {
        if (!event->matches(move.key)) continue;
        std::size_t position = 0;
        switch (move.to) {
        case To::start: position = 0; break;
        case To::end: position = buffer_.size(); break;
        // An arrow without Shift leaves a selection at that side of it, as a line edit does.
        case To::next:
            // With bytes 2 to 5 selected, Right goes to 5 and Left to 2. With Shift held, the move
            // starts from the cursor end and the anchor stays.
            position = !move.select && hasSelection() ? selectionEnd() : buffer_.nextBoundary(cursor_);
            break;
        case To::previous:
            position = !move.select && hasSelection() ? selectionStart() : buffer_.previousBoundary(cursor_);
            break;
        }
        moveCursor(position, move.select);
        return true;
    }
    return false;
}

// The order of the tests matters: Return and the editing shortcuts are taken first, leftover
// modifier combinations are passed on, and only what remains is read as typed text.
void SecretValueField::keyPressEvent(QKeyEvent* event) {
    keepInsideBuffer();
    // Keys on the number pad carry an extra modifier; without it, Shift with the keypad's Enter
    // compares equal to plain Shift.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (modifiers == Qt::ShiftModifier) {
            insert(QStringLiteral("\n"));
            return;
        }
        event->ignore();  // the sheet's default action
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        // The anchor is set first because moveCursor() with select leaves it where it is.
        anchor_ = 0;
        moveCursor(buffer_.size(), true);
        return;
    }
    if (moveByKey(event)) return;
    if (event->matches(QKeySequence::Paste)) {
        QString pasted = QGuiApplication::clipboard()->text(QClipboard::Clipboard);
        // Ownership passes to insert(), which wipes the string whether or not it accepts it.
        if (!pasted.isEmpty()) insert(std::move(pasted));
        return;
    }
    if (event->matches(QKeySequence::Copy) || event->matches(QKeySequence::Cut) ||
        event->matches(QKeySequence::Undo) || event->matches(QKeySequence::Redo)) {
        return;  // the value never leaves the field, and no earlier value is kept to return to
    }
    if (event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete) {
        removeAtCursor(event->key() == Qt::Key_Backspace);
        return;
    }
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab ||
        (modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
        // An ignored key event goes on to the parent widget, which keeps Tab navigation, Escape
        // and window shortcuts working while the field has focus.
        event->ignore();
        return;
    }
    QString typed = event->text();
    // Keys such as F1 give no text, and some give a single control character; neither belongs in
    // the value. Pasted text skips this test, so its tabs and line breaks are kept.
    if (typed.isEmpty() || (typed.size() == 1 && typed.at(0).category() == QChar::Other_Control)) {
        wipe(typed);
        event->ignore();
        return;
    }
    insert(std::move(typed));
}

// Reads only the committed text. Text still being composed is neither stored nor drawn.
void SecretValueField::inputMethodEvent(QInputMethodEvent* event) {
    keepInsideBuffer();
    QString committed = event->commitString();
    if (!committed.isEmpty()) insert(std::move(committed));
    event->accept();
}

void SecretValueField::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    update();
}

void SecretValueField::focusOutEvent(QFocusEvent* event) {
    clearSelection();
    QWidget::focusOutEvent(event);
    update();
}

void SecretValueField::mousePressEvent(QMouseEvent* event) {
    keepInsideBuffer();
    setFocus(Qt::MouseFocusReason);
    if (event->button() == Qt::LeftButton) {
        // A Shift click keeps the anchor and so selects from there to the click; a plain click
        // collapses the selection.
        moveCursor(positionAt(event->position().toPoint()), event->modifiers() & Qt::ShiftModifier);
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void SecretValueField::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
    // The press that began the drag set the anchor; each move shifts just the cursor end.
    moveCursor(positionAt(event->position().toPoint()), true);
    event->accept();
}

// The dots start to the right of the lock symbol, which is as wide as a line of text is high. One
// column is held back so that the cursor still fits after the last dot: an area 200 wide with dots
// of 7 gives 28 - 1 = 27. The minimum width of 1 prevents a division by zero.
SecretValueField::MaskGeometry SecretValueField::maskGeometry() const {
    const int side = fontMetrics().height();
    const QRect area = rect().adjusted(kit::StyledInput::kMargin + side + 8, 0, -kit::StyledInput::kMargin, 0);
    const int dotWidth = std::max(1, fontMetrics().horizontalAdvance(QChar(0x2022)));
    return {area, dotWidth, static_cast<std::size_t>(std::max(0, area.width() / dotWidth - 1))};
}

// Only as many dots as fit: the mask says that a value is there, not how long it is. A
// longer value scrolls under it so that the cursor stays in view.
std::size_t SecretValueField::scrollToCursor(const MaskGeometry& mask) const {
    // Moves the window no further than needed. With room for 10 dots, 30 scalars and the cursor at
    // 25, a start of 0 is raised to 15; moving the cursor back to 20 leaves it at 15, and moving
    // to 12 lowers it to 12.
    const std::size_t total = buffer_.scalarCount();
    const std::size_t cursor = buffer_.scalarsBefore(cursor_);
    if (total <= mask.capacity) {
        firstShown_ = 0;
    } else {
        firstShown_ = std::clamp(firstShown_, cursor > mask.capacity ? cursor - mask.capacity : 0,
                                 std::min(cursor, total - mask.capacity));
    }
    return std::min(total - firstShown_, mask.capacity);
}

QRect SecretValueField::cursorRectangle() const {
    const MaskGeometry mask = maskGeometry();
    // Must run before the subtraction below: it brings firstShown_ to the cursor's scalar or
    // earlier, so the unsigned difference cannot wrap.
    scrollToCursor(mask);
    const int column = static_cast<int>(buffer_.scalarsBefore(cursor_) - firstShown_);
    const int lineHeight = fontMetrics().height();
    const int top = mask.area.top() + (mask.area.height() - lineHeight) / 2;
    return {mask.area.left() + mask.dotWidth * column + 1, top, 1, lineHeight};
}

std::size_t SecretValueField::positionAt(const QPoint& point) const {
    const MaskGeometry mask = maskGeometry();
    // Adding half a dot rounds to the nearer gap. With dots of 8, a point 11 in from the left
    // gives column 1 and one at 12 gives column 2. Points left of the area count as column 0.
    const int column = std::max(0, (point.x() - mask.area.left() + mask.dotWidth / 2) / mask.dotWidth);
    const std::size_t shown = scrollToCursor(mask);
    return buffer_.offsetOfScalar(firstShown_ + std::min(static_cast<std::size_t>(column), shown));
}

void SecretValueField::paintEvent(QPaintEvent*) {
    // The kit input's plate: material, gradient edge, a lock symbol, then the mask.
    const kit::KitEnvironment env = kit::kitEnvironment(this);
    const kit::StyledInputLook look = kit::styledInputLook(env, hasFocus());
    const QRectF bounds(rect());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(plate(), look.material);
    kit::strokeOutline(painter, plate(), look.border.gradient(bounds));
    const int side = fontMetrics().height();
    const QRectF symbol(kit::StyledInput::kMargin, (height() - side) / 2.0, side, side);
    kit::paintSymbol(painter, "lock", symbol.adjusted(1, 1, -1, -1), kit::SystemColors::secondaryText(env));
    painter.setRenderHint(QPainter::Antialiasing, false);

    const QColor text = kit::SystemColors::primaryText(env);
    const MaskGeometry mask = maskGeometry();
    const std::size_t shown = scrollToCursor(mask);
    const auto columnOf = [&](std::size_t scalar) {
        // Clamping before subtracting cuts a selection to the visible dots. With scalars 15 to 25
        // in view, a selection from 5 to 18 covers columns 0 to 3.
        return static_cast<int>(std::clamp(scalar, firstShown_, firstShown_ + shown) - firstShown_);
    };
    const QString dots(static_cast<qsizetype>(shown), QChar(0x2022));
    const int lineHeight = fontMetrics().height();
    const int top = mask.area.top() + (mask.area.height() - lineHeight) / 2;
    painter.setPen(text);
    painter.drawText(mask.area, Qt::AlignLeft | Qt::AlignVCenter, dots);
    if (hasSelection()) {
        const int from = columnOf(buffer_.scalarsBefore(selectionStart()));
        const int to = columnOf(buffer_.scalarsBefore(selectionEnd()));
        const QRect selected(mask.area.left() + mask.dotWidth * from, top, mask.dotWidth * (to - from), lineHeight);
        painter.fillRect(selected, kit::at(env.accent, 0.85));
        // The same dots are drawn a second time, clipped to the highlight, so the selected ones
        // change colour without moving. save() and restore() keep the clip away from the cursor
        // and focus ring.
        painter.save();
        painter.setClipRect(selected);
        painter.setPen(kit::white());
        painter.drawText(mask.area, Qt::AlignLeft | Qt::AlignVCenter, dots);
        painter.restore();
    }
    if (hasFocus()) {
        const int x = cursorRectangle().x();
        painter.setPen(text);
        painter.drawLine(x, top + 1, x, top + lineHeight - 2);
        // Like every text field, its ring shows however focus came, since typing goes here.
        kit::paintFocusRing(painter, bounds, kit::StyledInput::kCornerRadius, env.accent);
    }
}

}  // namespace hushwarden
