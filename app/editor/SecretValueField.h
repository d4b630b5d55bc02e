#pragma once

#include <algorithm>
#include <cstddef>

#include <QPainterPath>
#include <QString>
#include <QWidget>

#include "app/editor/SecretTextBuffer.h"

namespace hushwarden {

// The masked entry for a secret value. It keeps no text of its own: every accepted edit
// goes straight into the presenter's SecretTextBuffer, and the transient Qt strings that
// carry typed or pasted text are overwritten once used. It accepts every length the store
// accepts (a QLineEdit would cut a pasted secret at 32767 characters without a word),
// keeps line breaks and tabs exactly, refuses a lone UTF-16 surrogate (it has no UTF-8
// form), has no undo history, no copy or cut, no context menu, and never logs.
// It has a cursor like any line edit (arrows, Home/End, a click or a drag, Shift to
// select, Delete and Backspace at the cursor, typing or pasting over the selection), moving
// by whole Unicode scalars over the dots of the mask.
// Return is left to the sheet (Save); Shift+Return types a line break. It wears the kit
// input's plate, edge and focus glow.
class SecretValueField final : public QWidget {
    Q_OBJECT
public:
    SecretValueField(SecretTextBuffer& buffer, std::size_t maximumBytes, QWidget* parent = nullptr);
    ~SecretValueField() override;

    // The buffer changed from outside (cleared after a save): redraw.
    void bufferReplaced();
    // The cursor and the other end of the selection, in scalars from the start; equal when
    // nothing is selected.
    [[nodiscard]] std::size_t cursorPosition() const noexcept { return buffer_.scalarsBefore(cursor_); }
    [[nodiscard]] std::size_t selectionAnchor() const noexcept { return buffer_.scalarsBefore(anchor_); }
    [[nodiscard]] const QString& refusal() const noexcept { return refusal_; }
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

signals:
    void edited();
    void refusalChanged(const QString& refusal);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    // Takes the text, inserts it when acceptable, then wipes it.
    void insert(QString text);
    void setRefusal(const QString& refusal);
    void clearSelection();
    void keepInsideBuffer() noexcept;
    // Moves the cursor to the byte offset `position`, a scalar boundary, taking the
    // selection along when `select`, else collapsing it.
    void moveCursor(std::size_t position, bool select);
    // Handles the keys that move the cursor; false for any other key.
    bool moveByKey(QKeyEvent* event);
    // Removes the selection, or the scalar before (backspace) or after the cursor.
    void removeAtCursor(bool backwards);
    [[nodiscard]] bool hasSelection() const noexcept { return anchor_ != cursor_; }
    [[nodiscard]] std::size_t selectionStart() const noexcept { return std::min(anchor_, cursor_); }
    [[nodiscard]] std::size_t selectionEnd() const noexcept { return std::max(anchor_, cursor_); }
    // Where the dots go, how wide one is and how many fit.
    struct MaskGeometry {
        QRect area;
        int dotWidth;
        std::size_t capacity;
    };
    [[nodiscard]] MaskGeometry maskGeometry() const;
    // Keeps the cursor among the dots shown; returns how many are shown.
    std::size_t scrollToCursor(const MaskGeometry& mask) const;
    [[nodiscard]] QRect cursorRectangle() const;
    // The boundary nearest to a point, by the dot under it.
    [[nodiscard]] std::size_t positionAt(const QPoint& point) const;
    [[nodiscard]] QPainterPath plate() const;

    SecretTextBuffer& buffer_;
    std::size_t maximumBytes_;
    // Byte offsets into the buffer, always at scalar boundaries.
    std::size_t anchor_ = 0;
    std::size_t cursor_ = 0;
    mutable std::size_t firstShown_ = 0;  // the scalar whose dot is drawn first, when not all fit
    char16_t pendingHighSurrogate_ = 0;
    QString refusal_;
};

}  // namespace hushwarden
