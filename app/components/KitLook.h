#pragma once

#include <QColor>
#include <QLinearGradient>
#include <QPainterPath>
#include <QRectF>
#include <QWidget>

#include "app/components/KitShadow.h"

class QPainter;

namespace hushwarden::kit {

// Two or three evenly spaced colours of a gradient from the top-leading to the bottom-trailing
// corner of a shape's bounds.
struct Stops {
    QColor first, second, third;  // third invalid for two stops

    [[nodiscard]] bool threeStops() const { return third.isValid(); }
    [[nodiscard]] QLinearGradient gradient(const QRectF& bounds) const;
    friend bool operator==(const Stops&, const Stops&) = default;
};

// Straight-line blends of looks for the short transitions between states.
QColor lerp(const QColor& a, const QColor& b, double t);
Stops lerp(const Stops& a, const Stops& b, double t);
Shadow lerp(const Shadow& a, const Shadow& b, double t);

// Fills and strokes the kit uses everywhere: a 1-point outline centred on the edge, butt caps,
// miter joins (limit 10), no dash. The stroke is laid half a point inside the control's
// rectangle so that its outer half is not cut off by the widget's bounds.
void strokeOutline(QPainter& painter, const QPainterPath& shape, const QBrush& brush, qreal width = 1);
QPainterPath insetShape(const QPainterPath& shape, qreal inset);

// The pointing hand over an enabled control, the arrow over a disabled one.
void updatePointingHandCursor(QWidget* widget);

}  // namespace hushwarden::kit
