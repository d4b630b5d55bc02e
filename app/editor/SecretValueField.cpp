#include "app/editor/SecretValueField.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPainter>

#include "app/components/KitColor.h"
#include "app/components/KitLook.h"
#include "app/components/KitShapes.h"
#include "app/components/SecretText.h"
#include "app/components/StyledInput.h"
#include "app/editor/EditorControls.h"

namespace hushwarden {

namespace {

const QString tooLong = QStringLiteral("This value is longer than Hushwarden can store. Nothing was added.");
const QString brokenCharacter =
    QStringLiteral("This text contains an incomplete character and was not added. Paste it again.");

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

std::size_t scalarCount(std::string_view utf8) {
    std::size_t count = 0;
    for (unsigned char byte : utf8) count += (byte & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

}  // namespace

SecretValueField::SecretValueField(SecretTextBuffer& buffer, std::size_t maximumBytes, QWidget* parent)
    : QWidget(parent), buffer_(buffer), maximumBytes_(maximumBytes) {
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

void SecretValueField::bufferReplaced() {
    clearSelection();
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

void SecretValueField::setRefusal(const QString& refusal) {
    if (refusal == refusal_) return;
    refusal_ = refusal;
    emit refusalChanged(refusal_);
}

void SecretValueField::clearSelection() {
    if (!allSelected_) return;
    allSelected_ = false;
    update();
}

void SecretValueField::insert(QString text) {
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
    if (hasLoneSurrogate(text)) {
        wipe(text);
        setRefusal(brokenCharacter);
        return;
    }
    QByteArray utf8 = text.toUtf8();
    wipe(text);
    const std::size_t kept = allSelected_ ? 0 : buffer_.size();
    if (kept + static_cast<std::size_t>(utf8.size()) > maximumBytes_) {
        wipe(utf8);
        setRefusal(tooLong);
        return;
    }
    if (allSelected_) buffer_.clear();
    allSelected_ = false;
    buffer_.append(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    wipe(utf8);
    setRefusal(QString());
    update();
    emit edited();
}

void SecretValueField::keyPressEvent(QKeyEvent* event) {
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
        allSelected_ = !buffer_.empty();
        update();
        return;
    }
    if (event->matches(QKeySequence::Paste)) {
        QString pasted = QGuiApplication::clipboard()->text(QClipboard::Clipboard);
        if (!pasted.isEmpty()) insert(std::move(pasted));
        return;
    }
    if (event->matches(QKeySequence::Copy) || event->matches(QKeySequence::Cut) ||
        event->matches(QKeySequence::Undo) || event->matches(QKeySequence::Redo)) {
        return;  // the value never leaves the field, and no earlier value is kept to return to
    }
    if (event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete) {
        pendingHighSurrogate_ = 0;
        if (allSelected_) {
            buffer_.clear();
            allSelected_ = false;
        } else if (event->key() == Qt::Key_Backspace) {
            buffer_.removeLastScalar();
        }
        setRefusal(QString());
        update();
        emit edited();
        return;
    }
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab ||
        (modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
        event->ignore();
        return;
    }
    QString typed = event->text();
    if (typed.isEmpty() || (typed.size() == 1 && typed.at(0).category() == QChar::Other_Control)) {
        wipe(typed);
        event->ignore();
        return;
    }
    insert(std::move(typed));
}

void SecretValueField::inputMethodEvent(QInputMethodEvent* event) {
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
    clearSelection();
    setFocus(Qt::MouseFocusReason);
    QWidget::mousePressEvent(event);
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
    paintEditorSymbol(painter, QStringLiteral("lock"), symbol.adjusted(1.5, 1.5, -1.5, -1.5),
                      kit::SystemColors::secondaryText(env), 1.5);
    painter.setRenderHint(QPainter::Antialiasing, false);

    const QColor text = kit::SystemColors::primaryText(env);
    const QRect area = rect().adjusted(kit::StyledInput::kMargin + side + 8, 0, -kit::StyledInput::kMargin, 0);
    const int bulletWidth = std::max(1, fontMetrics().horizontalAdvance(QChar(0x2022)));
    // Only as many dots as fit: the mask says that a value is there, not how long it is.
    const std::size_t shown = std::min<std::size_t>(scalarCount(buffer_.view()),
                                                    static_cast<std::size_t>(std::max(0, area.width() / bulletWidth - 1)));
    const QString dots(static_cast<qsizetype>(shown), QChar(0x2022));
    const int lineHeight = fontMetrics().height();
    const int top = area.top() + (area.height() - lineHeight) / 2;
    if (allSelected_ && shown > 0) {
        const QRect selected(area.left(), top, bulletWidth * static_cast<int>(shown), lineHeight);
        painter.fillRect(selected, kit::at(env.accent, 0.85));
        painter.setPen(kit::white());
    } else {
        painter.setPen(text);
    }
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, dots);
    if (hasFocus()) {
        const int x = area.left() + bulletWidth * static_cast<int>(shown) + 1;
        painter.setPen(text);
        painter.drawLine(x, top + 1, x, top + lineHeight - 2);
    }
}

}  // namespace hushwarden
