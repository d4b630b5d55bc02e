#pragma once

#include <QAbstractButton>

class QToolButton;
#include <QFont>
#include <string>

#include "app/components/BusyIndicator.h"
#include "app/components/KitColor.h"
#include "app/components/KitLook.h"
#include "app/components/KitMotion.h"
#include "app/components/KitRoles.h"

namespace hushwarden::kit {

// Everything a push button draws in one state, computed from the style, the environment and
// the state alone, so the colour tables can be checked without a widget.
struct ActionButtonLook {
    QFont::Weight weight = QFont::Medium;
    QColor label;
    bool opaqueBase = false;  // reduce transparency: the control background, no material or fill
    QColor base;              // the control background or the thin material
    Stops fill;               // only without reduce transparency
    QColor hoverTint;         // invalid while not hovered
    Stops border;
    Shadow shadow;
    qreal scale = 1;
    qreal opacity = 1;
};

ActionButtonLook lerp(const ActionButtonLook& a, const ActionButtonLook& b, double t);

// The look of every push button: a translucent accent-tinted capsule or rounded rectangle.
class ActionButtonStyle {
public:
    using Role = ButtonRole;
    enum class Form { roundedRectangle, pill };

    ActionButtonStyle(Role role, bool compact, Form form) : role_(role), compact_(compact), form_(form) {}

    [[nodiscard]] Role role() const noexcept { return role_; }
    [[nodiscard]] bool compact() const noexcept { return compact_; }
    [[nodiscard]] Form form() const noexcept { return form_; }

    [[nodiscard]] qreal horizontalPadding() const noexcept { return compact_ ? 11 : 14; }
    [[nodiscard]] qreal minimumHeight() const noexcept { return compact_ ? 28 : 32; }
    [[nodiscard]] qreal cornerRadius() const noexcept { return compact_ ? 8 : 9; }
    [[nodiscard]] QPainterPath shape(const QRectF& bounds) const;
    [[nodiscard]] QFont font() const;

    // `hovering` is the pointer being over the button; it counts only while enabled.
    [[nodiscard]] ActionButtonLook look(const KitEnvironment& env, bool enabled, bool hovering, bool pressed) const;
    // Hover changes ease out over 0.14 s, press changes over 0.12 s; nothing moves with reduce motion.
    [[nodiscard]] static Motion hoverMotion(const KitEnvironment& env);
    [[nodiscard]] static Motion pressMotion(const KitEnvironment& env);

private:
    Role role_;
    bool compact_;
    Form form_;
};

// The base, fill, hover tint and border of a button in one look, inside `bounds`; the label
// and the shadow are the caller's. Stock push buttons under the kit's style draw the same.
void paintActionButtonPlate(QPainter& painter, const ActionButtonStyle& style, const ActionButtonLook& look,
                            const QRectF& bounds);

// A push button with the action button look. Its hit area is its shape: a click in the
// corner outside a pill's rounded end does not press it.
class StyledButton final : public QAbstractButton {
    Q_OBJECT
public:
    StyledButton(ActionButtonStyle::Role role, bool compact, ActionButtonStyle::Form form, const QString& label,
                 QWidget* parent = nullptr);

    [[nodiscard]] const ActionButtonStyle& style() const noexcept { return style_; }
    [[nodiscard]] bool isHovering() const noexcept { return hovering_; }
    // The look the next drawing ends at.
    [[nodiscard]] ActionButtonLook targetLook() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // A symbol of the kit before the label, in the label's colour ("plus" for "Add Variable").
    void setSymbol(std::string symbol);
    // While busy, a small busy indicator stands before the label ("Saving…"), in the symbol's
    // place when there is one.
    void setBusy(bool busy);
    [[nodiscard]] bool isBusy() const noexcept { return busy_ != nullptr && !busy_->isHidden(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void restyle(const Motion& motion);
    [[nodiscard]] ActionButtonLook shownLook() const;

    ActionButtonStyle style_;
    bool hovering_ = false;
    ActionButtonLook from_;
    Animator animator_;
    // The room the symbol or busy indicator takes before the label, with its spacing.
    [[nodiscard]] int leadingWidth() const;

    BusyIndicator* busy_ = nullptr;
    std::string symbol_;
};

// The one way the pages make a push button: the kit's look in a role, rounded, regular or
// compact; `identifier` names it for tests and accessibility tools when given.
StyledButton* makeButton(const QString& title, ButtonRole role, bool compact = false, QWidget* parent = nullptr,
                         const QString& identifier = {});

// The one way the pages make a toolbar button: a kit symbol in the secondary text colour
// (primary under the pointer), with its name for screen readers and as its tooltip, and a
// label beside the symbol when one is given.
QToolButton* makeToolButton(const std::string& symbol, const QString& name, QWidget* parent = nullptr,
                            const QString& label = {});

}  // namespace hushwarden::kit
