/*
 * Turns elapsed time into eased progress and drives the drawn values of a number or a rectangle
 * with it. A Qt animation runs linearly from 0 to 1; Animator converts that fraction to seconds,
 * asks its Motion for the progress, stores it and then calls onStep. Fade and Glide keep only
 * their two ends and blend them on request with the animator's value, so the target changes at
 * once while the drawn value follows.
 */
#include "app/components/KitMotion.h"

#include <QEasingCurve>
#include <QPointF>
#include <cmath>
#include <numbers>

namespace hushwarden::kit {

namespace {

QEasingCurve bezier(QPointF first, QPointF second) {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(first, second, QPointF(1, 1));
    return curve;
}

}  // namespace

double Spring::progress(double t) const {
    if (t <= 0) return 0;
    const double omega = 2 * std::numbers::pi / response;
    const double zeta = damping;
    // Damping above 1 is treated as critical; this branch also keeps omegaD below from being zero
    // or the root of a negative number.
    if (zeta >= 1) return 1 - std::exp(-omega * t) * (1 + omega * t);
    const double omegaD = omega * std::sqrt(1 - zeta * zeta);
    return 1 - std::exp(-zeta * omega * t) * (std::cos(omegaD * t) + zeta * omega / omegaD * std::sin(omegaD * t));
}

double Spring::settleDuration() const {
    const double omega = 2 * std::numbers::pi / response;
    // The time at which the decay factor exp(-damping * omega * t) reaches 1/1000. Response 0.38
    // and damping 0.78 give omega 16.53 and about 0.536 s.
    return std::log(1000.0) / (std::min(damping, 1.0) * omega);
}

double Motion::totalDuration() const {
    switch (kind) {
    case Kind::immediate: return 0;
    case Kind::easeOut:
    case Kind::easeInOut: return duration;
    case Kind::spring: return spring.settleDuration();
    }
    return 0;
}

double Motion::progress(double t) const {
    switch (kind) {
    case Kind::immediate: return 1;
    case Kind::easeOut: {
        if (t >= duration) return 1;
        // The standard ease-out: a cubic Bézier through (0, 0), (0.58, 1), (1, 1).
        static const QEasingCurve curve = bezier(QPointF(0, 0), QPointF(0.58, 1));
        return curve.valueForProgress(t / duration);
    }
    case Kind::easeInOut: {
        if (t >= duration) return 1;
        // The standard ease-in-out: a cubic Bézier through (0, 0), (0.42, 0), (0.58, 1), (1, 1).
        static const QEasingCurve curve = bezier(QPointF(0.42, 0), QPointF(0.58, 1));
        return curve.valueForProgress(t / duration);
    }
    case Kind::spring: return t >= spring.settleDuration() ? 1 : spring.progress(t);
    }
    return 1;
}

Animator::Animator(std::function<void(double)> onStep, QObject* parent)
    : QObject(parent), onStep_(std::move(onStep)) {
    animation_.setStartValue(0.0);
    animation_.setEndValue(1.0);
    QObject::connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        const double seconds = v.toDouble() * motion_.totalDuration();
        // The last step is exactly 1, whatever rounding the curve or spring leaves.
        value_ = v.toDouble() >= 1 ? 1 : motion_.progress(seconds);
        onStep_(value_);
    });
}

void Animator::start(const Motion& motion) {
    animation_.stop();
    motion_ = motion;
    const double total = motion.totalDuration();
    // With no length, the single step is reported before start returns.
    if (total <= 0) {
        value_ = 1;
        onStep_(1);
        return;
    }
    value_ = 0;
    animation_.setDuration(static_cast<int>(std::lround(total * 1000)));
    animation_.start();
}

void Animator::finish() {
    if (!running()) return;
    // Stopping first makes running() false, so a callback that reads Fade or Glide already gets
    // the target.
    animation_.stop();
    value_ = 1;
    onStep_(1);
}

bool Animator::running() const { return animation_.state() == QAbstractAnimation::Running; }

Glide::Glide(std::function<void()> onStep, QObject* parent)
    : QObject(parent), animator_([step = std::move(onStep)](double) { step(); }, this) {}

void Glide::moveTo(const QRectF& target, const Motion& motion, bool animate) {
    if (target == to_ && (running() || !animate)) return;
    // Read before to_ changes, so an interrupted glide continues from where it is drawn.
    from_ = current();
    to_ = target;
    if (animate && !from_.isEmpty() && !to_.isEmpty()) {
        animator_.start(motion);
    } else {
        // This calls onStep only if a run was in progress; a jump from rest reports nothing.
        animator_.finish();
    }
}

QRectF Glide::current() const {
    if (!animator_.running() || from_.isEmpty()) return to_;
    const double t = animator_.value();
    // A spring's t can pass 1: from 100 to 200, 1.02 gives 202.
    const auto mixValue = [t](qreal a, qreal b) { return a + (b - a) * t; };
    return QRectF(QPointF(mixValue(from_.left(), to_.left()), mixValue(from_.top(), to_.top())),
                  QSizeF(mixValue(from_.width(), to_.width()), mixValue(from_.height(), to_.height())));
}

Fade::Fade(std::function<void()> onStep, QObject* parent)
    : QObject(parent), animator_([step = std::move(onStep)](double) { step(); }, this) {}

void Fade::setTarget(double target, const Motion& motion, bool animate) {
    // A running fade to the same target continues, even when animate is false.
    if (target == to_) return;
    from_ = value();
    to_ = target;
    if (animate) {
        animator_.start(motion);
    } else {
        animator_.finish();
    }
}

double Fade::value() const { return animator_.running() ? from_ + (to_ - from_) * animator_.value() : to_; }

}  // namespace hushwarden::kit
