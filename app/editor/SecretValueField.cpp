#include "app/editor/SecretValueField.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <string.h>

namespace hushwarden {

namespace {

const QString tooLong = QStringLiteral("This value is longer than Hushwarden can store. Nothing was added.");
const QString brokenCharacter =
    QStringLiteral("This text contains an incomplete character and was not added. Paste it again.");

void wipe(QString& text) {
    if (!text.isEmpty()) {
        text.detach();
        explicit_bzero(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
    }
    text.clear();
}

void wipe(QByteArray& bytes) {
    if (!bytes.isEmpty()) {
        bytes.detach();
        explicit_bzero(bytes.data(), static_cast<std::size_t>(bytes.size()));
    }
    bytes.clear();
}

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
}

SecretValueField::~SecretValueField() = default;

void SecretValueField::bufferReplaced() {
    clearSelection();
    pendingHighSurrogate_ = 0;
    setRefusal(QString());
    update();
}

QSize SecretValueField::sizeHint() const {
    QStyleOptionFrame option;
    option.initFrom(this);
    const QSize text(fontMetrics().horizontalAdvance(QLatin1Char('x')) * 24, fontMetrics().height() + 8);
    return style()->sizeFromContents(QStyle::CT_LineEdit, &option, text, this);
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
    QPainter painter(this);
    QStyleOptionFrame frame;
    frame.initFrom(this);
    frame.lineWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &frame, this);
    frame.midLineWidth = 0;
    frame.state |= QStyle::State_Sunken;
    if (hasFocus()) frame.state |= QStyle::State_HasFocus;
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &frame, &painter, this);

    const QRect area = style()->subElementRect(QStyle::SE_LineEditContents, &frame, this).adjusted(4, 0, -4, 0);
    const int bulletWidth = std::max(1, fontMetrics().horizontalAdvance(QChar(0x2022)));
    // Only as many dots as fit: the mask says that a value is there, not how long it is.
    const std::size_t shown = std::min<std::size_t>(scalarCount(buffer_.view()),
                                                    static_cast<std::size_t>(std::max(0, area.width() / bulletWidth - 1)));
    const QString dots(static_cast<qsizetype>(shown), QChar(0x2022));
    if (allSelected_ && shown > 0) {
        const QRect selected(area.left(), area.top() + 3, bulletWidth * static_cast<int>(shown), area.height() - 6);
        painter.fillRect(selected, palette().highlight());
        painter.setPen(palette().highlightedText().color());
    } else {
        painter.setPen(palette().text().color());
    }
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, dots);
    if (hasFocus()) {
        const int x = area.left() + bulletWidth * static_cast<int>(shown) + 1;
        painter.setPen(palette().text().color());
        painter.drawLine(x, area.top() + 4, x, area.bottom() - 4);
    }
}

}  // namespace hushwarden
