#include "app/components/KitTransitions.h"

#include <algorithm>

#include <QGraphicsEffect>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

namespace hushwarden::kit {

namespace {

// Where a drawing stands at progress p of a transition that starts at `from` and ends in
// place, faded in along the way. A spring may overshoot a little; the opacity stops at 1.
void drawInPlace(QPainter& painter, const QRectF& clip, const QPointF& from, double progress, const QPixmap& pixmap,
                 const QPointF& at) {
    painter.save();
    painter.setClipRect(clip, Qt::IntersectClip);
    painter.setOpacity(painter.opacity() * std::clamp(progress, 0.0, 1.0));
    painter.translate(from * (1 - progress));
    painter.drawPixmap(at, pixmap);
    painter.restore();
}

class ArrivalEffect final : public QGraphicsEffect {
public:
    // `fromBelow`: the start is one height of the widget below its place, measured when
    // drawn, since a slot that has just been shown is laid out only afterwards.
    ArrivalEffect(QObject* parent, QPointF from, bool fromBelow)
        : QGraphicsEffect(parent), from_(from), fromBelow_(fromBelow) {}

    void setProgress(double progress) {
        progress_ = progress;
        update();
    }

protected:
    void draw(QPainter* painter) override {
        QPoint offset;
        const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
        const QRectF bounds = sourceBoundingRect(Qt::LogicalCoordinates);
        drawInPlace(*painter, bounds, fromBelow_ ? QPointF(0, bounds.height()) : from_, progress_, pixmap, offset);
    }

private:
    QPointF from_;
    bool fromBelow_;
    double progress_ = 0;
};

// A picture of a panel that has gone, sinking out of its old place while it fades; it takes
// no input and deletes itself at the end.
class LeavingPicture final : public QWidget {
public:
    LeavingPicture(QWidget* slot, const Motion& motion)
        : QWidget(slot->parentWidget()), picture_(slot->grab()), animator_([this](double p) { step(p); }, this) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        setGeometry(slot->geometry());
        raise();
        show();
        animator_.start(motion);
    }

    [[nodiscard]] bool running() const { return animator_.running(); }
    void finish() { animator_.finish(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // Leaving runs an arrival backwards: from in place toward one height below.
        drawInPlace(painter, QRectF(rect()), QPointF(0, height()), 1 - progress_, picture_, QPointF(0, 0));
    }

private:
    void step(double progress) {
        progress_ = progress;
        if (progress >= 1) {
            hide();
            deleteLater();
            return;
        }
        update();
    }

    QPixmap picture_;
    double progress_ = 0;
    Animator animator_;
};

// The transitions of one widget; a child of that widget, made at its first transition.
class Transitions final : public QObject {
    Q_OBJECT

public:
    explicit Transitions(QWidget* target)
        : QObject(target), target_(target), animator_([this](double progress) { step(progress); }, this) {}

    static Transitions* of(const QWidget* target) {
        return target->findChild<Transitions*>(QString(), Qt::FindDirectChildrenOnly);
    }
    static Transitions& on(QWidget* target) {
        Transitions* transitions = of(target);
        return transitions ? *transitions : *new Transitions(target);
    }

    void arrive(QPointF from, bool fromBelow, const Motion& motion) {
        animator_.finish();
        QGraphicsEffect* current = target_->graphicsEffect();
        if (!target_->isVisible() || motion.totalDuration() <= 0 || current != nullptr) return;
        effect_ = new ArrivalEffect(target_, from, fromBelow);
        target_->setGraphicsEffect(effect_);
        animator_.start(motion);
    }

    // Before the widget is hidden: a picture of it leaves in its place.
    void leave(const Motion& motion) {
        finish();
        if (target_->isVisible() && target_->parentWidget() && motion.totalDuration() > 0) {
            leaving_ = new LeavingPicture(target_, motion);
        }
    }

    [[nodiscard]] bool running() const { return animator_.running() || (leaving_ && leaving_->running()); }
    void finish() {
        animator_.finish();
        if (leaving_) leaving_->finish();
    }

private:
    void step(double progress) {
        if (!effect_) return;
        if (progress >= 1) {
            // Setting no effect deletes ours; the widget draws itself plainly again.
            if (target_->graphicsEffect() == effect_) target_->setGraphicsEffect(nullptr);
            return;
        }
        effect_->setProgress(progress);
    }

    QWidget* target_;
    QPointer<ArrivalEffect> effect_;
    QPointer<LeavingPicture> leaving_;
    Animator animator_;
};

}  // namespace

void arrive(QWidget* target, QPointF from, const Motion& motion) {
    Transitions::on(target).arrive(from, false, motion);
}

void revealPanel(QWidget* slot, bool shown, const Motion& motion) {
    // Visible, not merely not hidden: only a panel the person saw leaves, only one that
    // was off screen arrives.
    const bool wasShown = slot->isVisible();
    if (wasShown && !shown) Transitions::on(slot).leave(motion);
    slot->setVisible(shown);
    if (shown && !wasShown) Transitions::on(slot).arrive(QPointF(), true, motion);
}

bool transitionRunning(const QWidget* root) {
    const auto all = root->findChildren<Transitions*>();
    return std::any_of(all.begin(), all.end(), [](const Transitions* t) { return t->running(); });
}

}  // namespace hushwarden::kit

#include "KitTransitions.moc"
