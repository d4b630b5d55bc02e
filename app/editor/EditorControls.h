#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QString>

#include <optional>

#include "app/components/ActionButton.h"
#include "app/components/KitEnvironment.h"
#include "app/components/StyledInput.h"
#include "app/components/StyledToggle.h"

class QPainter;

// The editor's controls are the visual kit's; these helpers make them the editor's way
// (identifier, accessible name, plain text) so every view builds them alike.
namespace hushwarden {

enum class CaptionTone { secondary, warning, error, plain };
enum class EditorTint { accent, warning, success, error, secondary };

using EditorTextInput = kit::StyledInput;
using EditorToggle = kit::StyledToggle;

// A kit input that takes the width its row gives it; the identifier and the accessible name
// sit on the text field inside, where focus and typing go.
EditorTextInput* makeEditorTextInput(const QString& prompt, const QString& symbol, const QString& accessibleName,
                                     const QString& identifier, bool monospaced, QWidget* parent);
// Sets the text only when it differs, so the cursor stays where the user left it.
void showText(EditorTextInput* input, const QString& text);
EditorToggle* makeEditorToggle(const QString& title, const QString& identifier, QWidget* parent);

// The colour of a tint in the environment's scheme. Warning and error text on the light
// scheme is darkened from the system colour, which is too faint to read at caption size.
QColor editorTintColor(EditorTint tint, const kit::KitEnvironment& env, bool asText = false);
// Gives a subtree the application palette of its kit scheme, so the stock widgets between the
// kit's controls (labels, radio buttons, the date field) read on either scheme. Returns
// whether anything changed.
bool applyEditorScheme(QWidget* root);

// Data and captions are never read as rich text. The tone follows the kit scheme.
class EditorCaption final : public QLabel {
    Q_OBJECT
public:
    explicit EditorCaption(CaptionTone tone = CaptionTone::secondary, QWidget* parent = nullptr);
    void setTone(CaptionTone tone);
    void showText(const QString& text);  // hides itself when empty
    // A symbol before the first line, drawn in the caption's colour.
    void setSymbol(const QString& symbol);

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void recolor();
    CaptionTone tone_;
    QString symbol_;
};

// A symbol drawn in a tint, optionally on a tinted disc (the badges of the folder-setup panel).
class EditorSymbol final : public QWidget {
    Q_OBJECT
public:
    EditorSymbol(const QString& name, EditorTint tint, int side, bool disc, QWidget* parent = nullptr);
    void setSymbol(const QString& name, EditorTint tint);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString name_;
    EditorTint tint_;
    bool disc_;
};

// A borderless button that is only a symbol (the remove button of a folder row).
class EditorSymbolButton final : public QAbstractButton {
    Q_OBJECT
public:
    EditorSymbolButton(const QString& symbol, int side, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString symbol_;
    int side_;
};

// A notice on the kit's adaptive status surface in the accent: a symbol and a column of a
// title and caption lines (development preview, value handling).
class EditorNotice final : public QWidget {
    Q_OBJECT
public:
    EditorNotice(const QString& symbol, const QString& title, const QStringList& lines, double opacity,
                 const QString& identifier, QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;

private:
    void recolor();
    QLabel* title_ = nullptr;
    QList<QLabel*> lines_;
};

}  // namespace hushwarden
