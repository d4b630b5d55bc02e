#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QString>

#include "app/components/ActionButton.h"
#include "app/components/KitEnvironment.h"
#include "app/components/KitSymbols.h"
#include "app/components/Panels.h"

// The page's few compositions of the component kit's controls.
namespace hushwarden::variableskit {

QString qs(const std::string& text);

// A label for data: always plain text, never markup.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);

// The kit's status colours as text in the scheme of a widget of the page, and as a label's
// style sheet.
enum class StatusTint { green, orange, red };
QColor statusTextColor(StatusTint tint, const QWidget* widget);
QString statusTextStyle(StatusTint tint, const QWidget* widget);

// Applies the kit's light or dark palette and environment to a window for both schemes'
// screenshots and tests.
void applyScheme(QWidget* window, bool dark);

// A status strip: symbol, sentence, spacer, at most one compact button; square corners on
// the kit's adaptive status surface.
class StatusStrip final : public QFrame {
    Q_OBJECT
public:
    StatusStrip(const std::string& symbol, const QString& text, QColor tint, double opacity, QWidget* parent = nullptr);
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
QWidget* statePanel(const std::string& symbol, const QString& title, const QString& description,
                    kit::StatePresentationTone tone, QWidget* actions, QWidget* parent = nullptr);

}  // namespace hushwarden::variableskit
