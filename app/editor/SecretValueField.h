#pragma once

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
// Return is left to the sheet (Save); Shift+Return types a line break. It wears the kit
// input's plate, edge and focus glow.
class SecretValueField final : public QWidget {
    Q_OBJECT
public:
    SecretValueField(SecretTextBuffer& buffer, std::size_t maximumBytes, QWidget* parent = nullptr);
    ~SecretValueField() override;

    // The buffer changed from outside (cleared after a save): redraw.
    void bufferReplaced();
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

private:
    // Takes the text, inserts it when acceptable, then wipes it.
    void insert(QString text);
    void setRefusal(const QString& refusal);
    void clearSelection();
    [[nodiscard]] QPainterPath plate() const;

    SecretTextBuffer& buffer_;
    std::size_t maximumBytes_;
    bool allSelected_ = false;
    char16_t pendingHighSurrogate_ = 0;
    QString refusal_;
};

}  // namespace hushwarden
