#include "app/editor/EditorControls.h"

#include <QFontDatabase>
#include <QVBoxLayout>

namespace hushwarden {

namespace {
QString toneColor(CaptionTone tone) {
    switch (tone) {
    case CaptionTone::secondary: return QStringLiteral("palette(placeholder-text)");
    case CaptionTone::warning: return QStringLiteral("#c25e00");
    case CaptionTone::error: return QStringLiteral("#c0221b");
    case CaptionTone::plain: return QStringLiteral("palette(text)");
    }
    return QStringLiteral("palette(text)");
}
}  // namespace

EditorButton::EditorButton(ButtonRole role, bool compact, const QString& text, const QString& identifier,
                           QWidget* parent)
    : QPushButton(text, parent), role_(role) {
    setObjectName(identifier);
    setAccessibleName(text);
    setAutoDefault(false);
    const QString padding = compact ? QStringLiteral("padding: 2px 10px;") : QStringLiteral("padding: 5px 16px;");
    QString style;
    switch (role) {
    case ButtonRole::primary:
    case ButtonRole::accented:
        style = QStringLiteral("QPushButton { background: #2f6fde; color: white; border: none; border-radius: 6px; %1 }"
                               "QPushButton:disabled { background: #a9bde0; color: #eef2fa; }")
                    .arg(padding);
        break;
    case ButtonRole::destructive: style = QStringLiteral("QPushButton { color: #c0221b; %1 }").arg(padding); break;
    case ButtonRole::secondary: style = QStringLiteral("QPushButton { %1 }").arg(padding); break;
    }
    setStyleSheet(style);
}

EditorTextInput::EditorTextInput(const QString& prompt, const QString& identifier, bool monospaced, QWidget* parent)
    : QLineEdit(parent) {
    setPlaceholderText(prompt);
    setObjectName(identifier);
    if (monospaced) setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
}

void EditorTextInput::showText(const QString& text) {
    if (this->text() != text) setText(text);
}

EditorToggle::EditorToggle(const QString& title, const QString& identifier, QWidget* parent) : QCheckBox(title, parent) {
    setObjectName(identifier);
    setAccessibleName(title);
}

EditorCaption::EditorCaption(CaptionTone tone, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setTone(tone);
}

void EditorCaption::setTone(CaptionTone tone) {
    if (tone_ == tone) return;  // a style sheet change re-polishes the widget
    tone_ = tone;
    setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(toneColor(tone)));
}

void EditorCaption::showText(const QString& text) {
    if (this->text() != text) setText(text);
    if (isHidden() != text.isEmpty()) setVisible(!text.isEmpty());
}

EditorNotice::EditorNotice(const QString& title, const QStringList& lines, const QString& identifier, QWidget* parent)
    : QFrame(parent) {
    setObjectName(identifier);
    setStyleSheet(QStringLiteral("hushwarden--EditorNotice { background: rgba(47, 111, 222, 20); border-radius: 10px; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(4);
    if (!title.isEmpty()) {
        auto* heading = new QLabel(title, this);
        heading->setTextFormat(Qt::PlainText);
        QFont font = heading->font();
        font.setBold(true);
        heading->setFont(font);
        layout->addWidget(heading);
    }
    for (const QString& line : lines) {
        auto* caption = new EditorCaption(CaptionTone::secondary, this);
        caption->showText(line);
        layout->addWidget(caption);
    }
}

}  // namespace hushwarden
