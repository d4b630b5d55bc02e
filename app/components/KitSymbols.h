#pragma once

#include <QColor>
#include <QRectF>
#include <QString>

class QPainter;

namespace hushwarden::kit {

// The few symbols the kit's callers name, drawn as strokes so they need no icon theme (the
// offscreen and minimal desktops have none). An unknown name draws a ring.
void paintSymbol(QPainter& painter, const QString& name, const QRectF& box, const QColor& color, qreal lineWidth);

}  // namespace hushwarden::kit
