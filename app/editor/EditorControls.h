#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>

#include <optional>

// Plain Qt stand-ins for the shared visual kit, kept behind small classes of the editor's
// own so that the kit's controls can take their place in one file.
namespace hushwarden {

enum class ButtonRole { primary, accented, secondary, destructive };
enum class CaptionTone { secondary, warning, error, plain };

class EditorButton final : public QPushButton {
    Q_OBJECT
public:
    EditorButton(ButtonRole role, bool compact, const QString& text, const QString& identifier,
                 QWidget* parent = nullptr);
    [[nodiscard]] ButtonRole role() const noexcept { return role_; }

private:
    ButtonRole role_;
};

class EditorTextInput final : public QLineEdit {
    Q_OBJECT
public:
    EditorTextInput(const QString& prompt, const QString& identifier, bool monospaced, QWidget* parent = nullptr);
    // Sets the text only when it differs, so the cursor stays where the user left it.
    void showText(const QString& text);
};

class EditorToggle final : public QCheckBox {
    Q_OBJECT
public:
    EditorToggle(const QString& title, const QString& identifier, QWidget* parent = nullptr);
};

// Data and captions are never read as rich text.
class EditorCaption final : public QLabel {
    Q_OBJECT
public:
    explicit EditorCaption(CaptionTone tone = CaptionTone::secondary, QWidget* parent = nullptr);
    void setTone(CaptionTone tone);
    void showText(const QString& text);  // hides itself when empty

private:
    std::optional<CaptionTone> tone_;
};

// A tinted rounded panel for notices (development preview, value handling).
class EditorNotice final : public QFrame {
    Q_OBJECT
public:
    EditorNotice(const QString& title, const QStringList& lines, const QString& identifier, QWidget* parent = nullptr);
};

}  // namespace hushwarden
