/*
 * Draws a capsule switch with a label and animates it when the user flips it. nextCheckState
 * records the look and knob position on screen, lets the button flip, then starts the animator;
 * shownLook and knobPosition blend from that record to the target given by isChecked. In the
 * widget the graphics effect supplies the glow and opacity around what paintEvent draws, while
 * paintStyledToggle, which works on any painter, applies both itself.
 */
#include "app/components/StyledToggle.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>

#include "app/components/KitFocus.h"
#include "app/components/KitShapes.h"

namespace hushwarden::kit {

namespace {

// A material layered over a fill: widgets cannot blur, and the window colour at the full
// material opacity would hide the accent fill under it, so the veil over a fill is lighter.
constexpr double kMaterialVeilOpacity = 0.22;

// The inset is (22 - 17) / 2 = 2.5 and the travel 39 - 22 = 17, so the knob's left edge runs from
// 2.5 at position 0 to 19.5 at 1, leaving 2.5 free at the right end. A position above 1 carries
// the knob into that gap.
QRectF knobRectIn(const QRectF& track, double position) {
    const qreal inset = (StyledToggle::kSwitchHeight - StyledToggle::kKnobSide) / 2;
    const qreal travel = StyledToggle::kSwitchWidth - StyledToggle::kSwitchHeight;
    return QRectF(track.left() + inset + travel * position, track.top() + inset, StyledToggle::kKnobSide,
                  StyledToggle::kKnobSide);
}

// The track and the knob; the widget's finish adds the glow and the opacity.
void paintTrackAndKnob(QPainter& p, const QRectF& track, const StyledToggleLook& look, double position) {
    const QPainterPath capsulePath = capsule(track);
    p.fillPath(capsulePath, look.trackFill);
    if (look.trackMaterial.isValid()) p.fillPath(capsulePath, look.trackMaterial);
    strokeOutline(p, capsulePath, look.trackOutline);
    const QRectF knobBox = knobRectIn(track, position);
    QPainterPath knob;
    knob.addEllipse(knobBox);
    paintShadow(p, knob, look.knobShadow);
    p.fillPath(knob, look.knobFill.gradient(knobBox));
    strokeOutline(p, knob, look.knobOutline, 0.5);
}

}  // namespace

// The track should measure kSwitchWidth by kSwitchHeight, since the knob is placed by those
// constants and not by the track's size. The look's opacity multiplies the painter's own, so a
// caller that already draws faded stays faded.
void paintStyledToggle(QPainter& p, const QRectF& track, const StyledToggleLook& look, double position) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(p.opacity() * look.opacity);
    paintShadow(p, capsule(track), look.switchShadow);
    paintTrackAndKnob(p, track, look, position);
    p.restore();
}

StyledToggleLook styledToggleLook(const KitEnvironment& env, bool on, bool enabled) {
    const bool dark = env.dark();
    const QColor primary = SystemColors::primaryText(env);
    StyledToggleLook look;
    if (env.reduceTransparency) {
        look.trackFill = on ? at(env.accent, 0.72) : SystemColors::controlBackground(env);
    } else {
        look.trackFill = on ? at(env.accent, dark ? 0.58 : 0.48) : at(primary, dark ? 0.10 : 0.07);
        look.trackMaterial = at(SystemColors::windowBackground(env), kMaterialVeilOpacity);
    }
    look.trackOutline = on ? at(mix(env.accent, white(), 0.22), dark ? 0.78 : 0.58) : at(primary, dark ? 0.24 : 0.16);
    look.knobFill = dark ? Stops{at(white(), 0.94), at(white(), 0.72), {}} : Stops{at(white(), 1.0), at(white(), 0.88), {}};
    look.knobOutline = at(black(), dark ? 0.28 : 0.12);
    look.knobShadow = {at(black(), 0.24), 2, {0, 1}};
    look.switchShadow = {on ? at(env.accent, 0.22) : at(env.accent, 0), 4, {0, 1}};
    look.opacity = enabled ? 1.0 : kDisabledOpacity;
    return look;
}

// Only the three blended fields depend on whether the switch is on; the rest come from b at once.
// A new field that differs between on and off needs a line here, or it will jump at the start of
// the animation.
StyledToggleLook lerp(const StyledToggleLook& a, const StyledToggleLook& b, double t) {
    StyledToggleLook l = b;
    l.trackFill = lerp(a.trackFill, b.trackFill, t);
    l.trackOutline = lerp(a.trackOutline, b.trackOutline, t);
    l.switchShadow = lerp(a.switchShadow, b.switchShadow, t);
    return l;
}

Motion styledToggleMotion(const KitEnvironment& env) {
    return env.reduceMotion ? Motion::easeOut(0.14) : Motion::springy(0.3, 0.78);
}

StyledToggle::StyledToggle(const QString& label, QWidget* parent)
    : QAbstractButton(parent), animator_([this](double) { update(); }, this) {
    setText(label);
    setCheckable(true);
    setFont(kitFont(TextStyle::body, QFont::Normal));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::TabFocus);
    updatePointingHandCursor(this);
    from_ = styledToggleLook(kitEnvironment(this), false, true);
    // The reach repeats the radius 4 and offset (0, 1) of switchShadow in styledToggleLook; change
    // them together.
    setGraphicsEffect(new FinishEffect(
        [this] {
            const StyledToggleLook look = shownLook();
            return Finish{capsule(switchRect()), {look.switchShadow}, look.opacity, 1, false};
        },
        shadowReach({{}, 4, {0, 1}}), this));
}

// A label 60.2 wide gives 60.2 + 10 + 39 = 109.2, rounded up to 110 so that the text is not cut.
// Without a label the spacing goes too, and the width is 39.
QSize StyledToggle::sizeHint() const {
    const QFontMetricsF metrics(font());
    const qreal labelWidth = text().isEmpty() ? 0 : metrics.horizontalAdvance(text()) + kLabelSpacing;
    return QSize(qCeil(labelWidth + kSwitchWidth), qCeil(std::max(kSwitchHeight, metrics.height())));
}

QSize StyledToggle::minimumSizeHint() const { return sizeHint(); }

QRectF StyledToggle::switchRect() const {
    return QRectF(width() - kSwitchWidth, (height() - kSwitchHeight) / 2, kSwitchWidth, kSwitchHeight);
}

double StyledToggle::knobPosition() const {
    const double target = isChecked() ? 1 : 0;
    // Flipped back to off when the knob is at 0.4, an animator value of 0.5 gives 0.4 + (0 - 0.4)
    // * 0.5 = 0.2.
    return animator_.running() ? fromPosition_ + (target - fromPosition_) * animator_.value() : target;
}

QRectF StyledToggle::knobRect() const { return knobRectIn(switchRect(), knobPosition()); }

StyledToggleLook StyledToggle::shownLook() const {
    const StyledToggleLook target = styledToggleLook(kitEnvironment(this), isChecked(), isEnabled());
    if (!animator_.running()) return target;
    // A spring can run past 1. The knob may follow it, but the colours are held between the two
    // looks.
    return lerp(from_, target, std::clamp(animator_.value(), 0.0, 1.0));
}

void StyledToggle::nextCheckState() {
    // Both values are read before the base class flips the button, because isChecked picks their
    // target. setChecked does not pass through here, so a change made by the caller starts no
    // animation.
    from_ = shownLook();
    fromPosition_ = knobPosition();
    QAbstractButton::nextCheckState();
    if (isVisible()) {
        animator_.start(styledToggleMotion(kitEnvironment(this)));
    } else {
        animator_.finish();
    }
}

void StyledToggle::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        updatePointingHandCursor(this);
        // lerp takes the opacity from the target, so enabling or disabling shows at once, even
        // during a flip.
        update();
    }
}

void StyledToggle::paintEvent(QPaintEvent*) {
    const StyledToggleLook look = shownLook();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!text().isEmpty()) {
        p.setPen(SystemColors::primaryText(kitEnvironment(this)));
        p.drawText(QRectF(0, 0, width() - kSwitchWidth - kLabelSpacing, height()),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
    }
    paintTrackAndKnob(p, switchRect(), look, knobPosition());
    if (showsKeyboardFocus(this)) {
        paintFocusRing(p, switchRect(), switchRect().height() / 2, kitEnvironment(this).accent);
    }
}

}  // namespace hushwarden::kit
