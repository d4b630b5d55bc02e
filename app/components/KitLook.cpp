#include "app/components/KitLook.h"

#include <QPainter>
#include <QPen>
#include <QTransform>
#include <algorithm>

namespace hushwarden::kit {

QLinearGradient Stops::gradient(const QRectF& bounds) const {
    QLinearGradient g(bounds.topLeft(), bounds.bottomRight());
    g.setColorAt(0, first);
    if (threeStops()) {
        g.setColorAt(0.5, second);
        g.setColorAt(1, third);
    } else {
        g.setColorAt(1, second);
    }
    return g;
}

QColor lerp(const QColor& a, const QColor& b, double t) {
    if (!a.isValid()) return b;
    if (!b.isValid()) return a;
    if (t <= 0) return a;
    if (t >= 1) return b;
    // Blend premultiplied, so a tint fading in from nothing does not pass through grey.
    const float aa = a.alphaF(), ba = b.alphaF();
    const float alpha = aa + (ba - aa) * static_cast<float>(t);
    const auto channel = [&](float ca, float cb) {
        const float v = ca * aa + (cb * ba - ca * aa) * static_cast<float>(t);
        return alpha > 0 ? std::clamp(v / alpha, 0.0f, 1.0f) : cb;
    };
    return QColor::fromRgbF(channel(a.redF(), b.redF()), channel(a.greenF(), b.greenF()),
                            channel(a.blueF(), b.blueF()), alpha);
}

Stops lerp(const Stops& a, const Stops& b, double t) {
    return {lerp(a.first, b.first, t), lerp(a.second, b.second, t), lerp(a.third, b.third, t)};
}

Shadow lerp(const Shadow& a, const Shadow& b, double t) {
    return {lerp(a.color, b.color, t), a.radius + (b.radius - a.radius) * t, a.offset + (b.offset - a.offset) * t};
}

QPainterPath insetShape(const QPainterPath& shape, qreal inset) {
    const QRectF b = shape.boundingRect();
    if (b.width() <= 2 * inset || b.height() <= 2 * inset) return shape;
    QTransform t;
    t.translate(b.center().x(), b.center().y());
    t.scale((b.width() - 2 * inset) / b.width(), (b.height() - 2 * inset) / b.height());
    t.translate(-b.center().x(), -b.center().y());
    return t.map(shape);
}

void strokeOutline(QPainter& painter, const QPainterPath& shape, const QBrush& brush, qreal width) {
    QPen pen(brush, width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(pen);
    painter.drawPath(insetShape(shape, width / 2));
    painter.restore();
}

void updatePointingHandCursor(QWidget* widget) {
    widget->setCursor(widget->isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

}  // namespace hushwarden::kit
