#pragma once

#include <QPainterPath>
#include <QRectF>

namespace hushwarden::kit {

// A rounded rectangle with continuous corners: the curvature eases into the straight edges
// instead of jumping at the start of a circular arc. A corner too large for its sides falls
// back to the circular arc, which the side then has room for.
QPainterPath continuousRoundedRect(const QRectF& rect, qreal radius);
// The same with a radius per corner: top-left, top-right, bottom-right, bottom-left.
QPainterPath continuousRoundedRect(const QRectF& rect, qreal topLeft, qreal topRight, qreal bottomRight,
                                   qreal bottomLeft);
// Ends fully rounded.
QPainterPath capsule(const QRectF& rect);

}  // namespace hushwarden::kit
