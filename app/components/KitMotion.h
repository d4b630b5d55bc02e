#pragma once

#include <QObject>
#include <QRectF>
#include <QVariantAnimation>
#include <functional>

namespace hushwarden::kit {

// A critically-damped-or-less spring, as the looks were designed with: `response` is the period
// of the undamped oscillation in seconds, `damping` the damping fraction (1 = no overshoot).
struct Spring {
    double response = 0.3;
    double damping = 0.78;

    // Progress from 0 to 1 (overshooting a little when damping < 1) after t seconds.
    [[nodiscard]] double progress(double t) const;
    // Seconds until the motion stays within a thousandth of its target.
    [[nodiscard]] double settleDuration() const;
};

// How a change moves: at once, along an ease-out or ease-in-out curve, or along a spring.
struct Motion {
    enum class Kind { immediate, easeOut, easeInOut, spring };
    Kind kind = Kind::immediate;
    double duration = 0;  // seconds, for the curves
    Spring spring;

    static Motion immediate() { return {}; }
    static Motion easeOut(double seconds) { return {Kind::easeOut, seconds, {}}; }
    static Motion easeInOut(double seconds) { return {Kind::easeInOut, seconds, {}}; }
    static Motion springy(double response, double damping) { return {Kind::spring, 0, {response, damping}}; }

    [[nodiscard]] double totalDuration() const;
    // Progress at t seconds after the start.
    [[nodiscard]] double progress(double t) const;

    friend bool operator==(const Motion& a, const Motion& b) {
        return a.kind == b.kind && a.duration == b.duration && a.spring.response == b.spring.response &&
               a.spring.damping == b.spring.damping;
    }
};

// The window's selection animation, which the tabs' glide and a list's selection with its
// detail panel share: a spring (response 0.38 s, damping 0.78), or a 0.16 s ease-out when
// motion is reduced.
[[nodiscard]] inline Motion selectionMotion(bool reduceMotion) {
    return reduceMotion ? Motion::easeOut(0.16) : Motion::springy(0.38, 0.78);
}

// Drives one animated value from 0 to 1 along a Motion and reports each step. A control
// keeps its target state as plain data and only the drawing follows the animator, so
// tests and hit areas see the new state at once.
class Animator final : public QObject {
    Q_OBJECT
public:
    explicit Animator(std::function<void(double)> onStep, QObject* parent = nullptr);

    // Starts over from 0; an immediate motion reports 1 at once.
    void start(const Motion& motion);
    void finish();
    [[nodiscard]] double value() const noexcept { return value_; }
    [[nodiscard]] bool running() const;

private:
    std::function<void(double)> onStep_;
    QVariantAnimation animation_;
    Motion motion_;
    double value_ = 1;
};

// One number that eases toward its target (a hover or press level between 0 and 1).
class Fade final : public QObject {
    Q_OBJECT
public:
    explicit Fade(std::function<void()> onStep, QObject* parent = nullptr);

    void setTarget(double target, const Motion& motion, bool animate);
    [[nodiscard]] double value() const;
    [[nodiscard]] double target() const noexcept { return to_; }
    void finish() { animator_.finish(); }

private:
    double from_ = 0, to_ = 0;
    Animator animator_;
};

// A selection indicator that glides from the previous selection's frame to the new one
// (one indicator that moves, not two that fade). An empty target hides the indicator.
class Glide final : public QObject {
    Q_OBJECT
public:
    explicit Glide(std::function<void()> onStep, QObject* parent = nullptr);

    // Moves to `target` along `motion`; jumps when either end is empty or `animate` is false.
    void moveTo(const QRectF& target, const Motion& motion, bool animate);
    [[nodiscard]] QRectF current() const;
    [[nodiscard]] QRectF target() const noexcept { return to_; }
    [[nodiscard]] bool running() const { return animator_.running(); }
    void finish() { animator_.finish(); }

private:
    QRectF from_, to_;
    Animator animator_;
};

}  // namespace hushwarden::kit
