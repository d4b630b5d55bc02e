#pragma once

#include <QAbstractButton>

#include "app/components/KitColor.h"
#include "app/components/KitLook.h"
#include "app/components/KitMotion.h"

namespace hushwarden::kit {

struct StyledToggleLook {
    QColor trackFill;
    QColor trackMaterial;  // invalid with reduce transparency
    QColor trackOutline;
    Stops knobFill;
    QColor knobOutline;
    Shadow knobShadow;
    Shadow switchShadow;
    qreal opacity = 1;
};
StyledToggleLook styledToggleLook(const KitEnvironment& env, bool on, bool enabled);
StyledToggleLook lerp(const StyledToggleLook& a, const StyledToggleLook& b, double t);
// The knob follows a spring (response 0.3 s, damping 0.78), or a 0.14 s ease-out with reduce motion.
Motion styledToggleMotion(const KitEnvironment& env);

// Draws a switch whose track is `track`, its knob at `position` (0 off, 1 on), with its glow
// and opacity: the switch as the widget shows it at rest, for a list that draws its rows.
void paintStyledToggle(QPainter& painter, const QRectF& track, const StyledToggleLook& look, double position);

// A labelled capsule switch. The whole row, label included, is one button that flips the
// value; the value belongs to the caller through toggled() and setChecked().
class StyledToggle final : public QAbstractButton {
    Q_OBJECT
public:
    explicit StyledToggle(const QString& label, QWidget* parent = nullptr);

    [[nodiscard]] QRectF switchRect() const;
    [[nodiscard]] QRectF knobRect() const;  // where the knob is drawn now
    [[nodiscard]] const Animator& animator() const noexcept { return animator_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    static constexpr qreal kSwitchWidth = 39;
    static constexpr qreal kSwitchHeight = 22;
    static constexpr qreal kKnobSide = 17;
    static constexpr qreal kLabelSpacing = 10;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void nextCheckState() override;

private:
    [[nodiscard]] StyledToggleLook shownLook() const;
    [[nodiscard]] double knobPosition() const;

    StyledToggleLook from_;
    double fromPosition_ = 0;
    Animator animator_;
};

}  // namespace hushwarden::kit
