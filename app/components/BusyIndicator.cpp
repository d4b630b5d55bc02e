/*
 * Draws a turning arc, or a still hourglass under reduced motion. The show, hide and change
 * handlers let the base class act first and then call follow(), the one place that starts or stops
 * the animation. paintEvent() reads the current angle from it.
 */
#include "app/components/BusyIndicator.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPainter>

#include "app/components/KitAccessibility.h"
#include "app/components/KitColor.h"
#include "app/components/KitEnvironment.h"
#include "app/components/KitSymbols.h"

namespace hushwarden::kit {

BusyIndicator::BusyIndicator(Size size, QWidget* parent) : QWidget(parent), size_(size) {
    installKitAccessibility();
    setFixedSize(sizeHint());
    // Clicks pass through to the widget beneath, such as the busy button.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(QCoreApplication::translate("BusyIndicator", "In progress",
                                                  "Accessibility name of the turning indicator while work runs."));
    // One turn takes 900 ms and repeats without end.
    turn_.setStartValue(0.0);
    turn_.setEndValue(360.0);
    turn_.setDuration(900);
    turn_.setLoopCount(-1);
    connect(&turn_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

QSize BusyIndicator::sizeHint() const { return {side(size_), side(size_)}; }

void BusyIndicator::setColor(const QColor& color) {
    if (color_ == color) return;
    color_ = color;
    update();
}

void BusyIndicator::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    follow();
}

void BusyIndicator::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    follow();
}

void BusyIndicator::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The kit announces a new environment (reduced motion among it) as a palette change.
    if (event->type() == QEvent::PaletteChange) follow();
}

void BusyIndicator::follow() {
    // isVisible() also counts hidden parents, so an indicator inside a hidden page does not keep
    // running.
    const bool turn = isVisible() && !kitEnvironment(this).reduceMotion;
    if (turn && !isTurning()) turn_.start();
    if (!turn && isTurning()) turn_.stop();
    update();
}

void BusyIndicator::paintEvent(QPaintEvent*) {
    const KitEnvironment env = kitEnvironment(this);
    const QColor color = color_.isValid() ? color_ : SystemColors::secondaryText(env);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds(rect());
    if (env.reduceMotion) {
        paintSymbol(p, "hourglass", bounds, color);
        return;
    }
    const qreal line = std::max<qreal>(2.0, bounds.width() / 9);
    // Half the pen's width plus half a pixel keeps the stroke inside. At 16 pixels the line is 2
    // and the inset 1.5, which leaves a ring of 13.
    const QRectF ring = bounds.adjusted(line / 2 + 0.5, line / 2 + 0.5, -line / 2 - 0.5, -line / 2 - 0.5);
    p.setPen(QPen(at(color, color.alphaF() * 0.22), line));
    p.drawEllipse(ring);
    p.setPen(QPen(color, line, Qt::SolidLine, Qt::RoundCap));
    // Qt's angles run anticlockwise in sixteenths of a degree; the arc turns clockwise.
    const int start = int(90 - turn_.currentValue().toDouble()) * 16;
    p.drawArc(ring, start, -120 * 16);
}

}  // namespace hushwarden::kit
