#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QString>

#include "app/components/ActionButton.h"
#include "app/components/KitEnvironment.h"
#include "app/components/KitSymbols.h"
#include "app/components/Panels.h"
#include "app/components/SelectableText.h"
#include "app/variables/VariableList.h"

namespace hushwarden {
struct AlertTexts;
}

// The page's few compositions of the component kit's controls.
namespace hushwarden::variableskit {

QString qs(const std::string& text);

// The page's alert: its title as the text, its message as the informative text, both plain,
// a folder in the message kept whole on its line; deleted when closed. No buttons yet.
QMessageBox* makeAlert(QWidget* parent, const AlertTexts& texts, QMessageBox::Icon icon);

// A label for data: always plain text, never markup.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);

// The kit's status colours as text in the scheme of a widget of the page, and as a label's
// style sheet.
enum class StatusTint { green, orange, red };
QColor statusTextColor(StatusTint tint, const QWidget* widget);
QString statusTextStyle(StatusTint tint, const QWidget* widget);

// The release status of a variable as a capsule: a 6-point dot and its word in caption
// semibold, 6 points apart, inset 8 by 4, on the status colour at 0.14 with a 1-point outline at
// 0.34: "Active" green, "Inactive" orange, and "Not listed" red for an active variable that no
// folder of its own lists in its .env.warden, so that no shell there receives it. The list's rows
// paint it; the detail panel shows it as a widget.
QFont statusCapsuleFont();
QSize statusCapsuleSize(const QString& text);
void paintStatusCapsule(QPainter& painter, const QPointF& topLeft, ReleaseState state, const QString& text,
                        const kit::KitEnvironment& env);
QString statusCapsuleText(ReleaseState state);

class StatusCapsule final : public QWidget {
public:
    explicit StatusCapsule(ReleaseState state, QWidget* parent = nullptr);
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ReleaseState state_;
};

// Sets a label in the kit's secondary text colour of `context`'s scheme.
void makeSecondary(QLabel* label, const QWidget* context);

// The readable variable names: the fixed-width system font at the body size, medium weight.
QFont variableNameFont(int pixelSize = 13);

// Keeps a label in a status colour of the scheme it is shown in: a sheet's view is built
// before it joins its window, so the colour is taken again whenever the label is shown or
// its palette or parent changes.
void tintWithStatus(QLabel* label, StatusTint tint);
// The same for the kit's secondary text colour.
void keepSecondary(QLabel* label);

// Applies the kit's light or dark palette and environment to a window for both schemes'
// screenshots and tests.
void applyScheme(QWidget* window, bool dark);

// A status strip: symbol, sentence, spacer, at most one compact button; square corners on
// the kit's adaptive status surface.
class StatusStrip final : public QFrame {
    Q_OBJECT
public:
    // A selectable text is the kit's SelectableText, for a sentence a person copies from.
    enum class TextKind { plain, selectable };
    StatusStrip(const std::string& symbol, const QString& text, QColor tint, double opacity, QWidget* parent = nullptr,
                TextKind textKind = TextKind::plain);
    kit::StyledButton* addButton(const QString& title, kit::ButtonRole role);
    // Makes the text a bold title with this line under it.
    void setDetail(const QString& detail);
    [[nodiscard]] QLabel* textLabel() const noexcept { return text_; }
    // Draws the title in the primary text colour rather than the tint.
    void setPlainTitle();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void recolour();
    kit::SymbolMark* glyph_;
    QLabel* text_;
    QLabel* detail_ = nullptr;
    QColor tint_;
    double opacity_;
    bool plainTitle_ = false;
};

// The page's state as the kit's standalone state presentation, centred; `actions` may be null.
// Where the room left is too short for the whole card, it scrolls rather than being cut.
QWidget* statePanel(const std::string& symbol, const QString& title, const QString& description,
                    kit::StatePresentationTone tone, QWidget* actions, QWidget* parent = nullptr,
                    bool selectableDescription = false);

}  // namespace hushwarden::variableskit
