#include "app/components/KitSymbols.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace hushwarden::kit {

void paintSymbol(QPainter& painter, const QString& name, const QRectF& box, const QColor& color, qreal lineWidth) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const qreal s = std::min(box.width(), box.height());
    const QRectF r(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
    const auto p = [&](qreal x, qreal y) { return QPointF(r.left() + x * s, r.top() + y * s); };
    const QString base = name.section('.', 0, 0);
    if (base == "magnifyingglass") {
        painter.drawEllipse(QRectF(p(0.08, 0.08), p(0.68, 0.68)));
        painter.drawLine(p(0.62, 0.62), p(0.92, 0.92));
    } else if (base == "exclamationmark") {
        QPainterPath tri;
        tri.moveTo(p(0.5, 0.08));
        tri.lineTo(p(0.95, 0.9));
        tri.lineTo(p(0.05, 0.9));
        tri.closeSubpath();
        painter.drawPath(tri);
        painter.drawLine(p(0.5, 0.38), p(0.5, 0.62));
        painter.drawPoint(p(0.5, 0.76));
    } else if (base == "checkmark") {
        if (name.contains("circle")) painter.drawEllipse(QRectF(p(0.06, 0.06), p(0.94, 0.94)));
        painter.drawPolyline(QList<QPointF>{p(0.28, 0.52), p(0.44, 0.68), p(0.74, 0.34)});
    } else if (base == "lock") {
        painter.drawRoundedRect(QRectF(p(0.18, 0.44), p(0.82, 0.92)), s * 0.08, s * 0.08);
        painter.drawArc(QRectF(p(0.3, 0.1), p(0.7, 0.62)), 0, 180 * 16);
        painter.drawLine(p(0.3, 0.36), p(0.3, 0.44));
        painter.drawLine(p(0.7, 0.36), p(0.7, 0.44));
    } else if (base == "terminal") {
        painter.drawRoundedRect(QRectF(p(0.06, 0.14), p(0.94, 0.86)), s * 0.1, s * 0.1);
        painter.drawPolyline(QList<QPointF>{p(0.24, 0.36), p(0.4, 0.5), p(0.24, 0.64)});
        painter.drawLine(p(0.48, 0.66), p(0.72, 0.66));
    } else if (base == "tray") {
        painter.drawPolyline(QList<QPointF>{p(0.06, 0.56), p(0.3, 0.56), p(0.38, 0.7), p(0.62, 0.7), p(0.7, 0.56),
                                            p(0.94, 0.56)});
        painter.drawRoundedRect(QRectF(p(0.06, 0.2), p(0.94, 0.86)), s * 0.1, s * 0.1);
    } else if (base == "key") {
        painter.drawEllipse(QRectF(p(0.06, 0.3), p(0.46, 0.7)));
        painter.drawPolyline(QList<QPointF>{p(0.46, 0.5), p(0.94, 0.5), p(0.94, 0.66)});
        painter.drawLine(p(0.76, 0.5), p(0.76, 0.64));
    } else if (base == "info") {
        painter.drawEllipse(QRectF(p(0.06, 0.06), p(0.94, 0.94)));
        painter.drawLine(p(0.5, 0.44), p(0.5, 0.74));
        painter.drawPoint(p(0.5, 0.28));
    } else if (base == "plus") {
        painter.drawLine(p(0.5, 0.16), p(0.5, 0.84));
        painter.drawLine(p(0.16, 0.5), p(0.84, 0.5));
    } else if (base == "clock") {
        painter.drawEllipse(QRectF(p(0.08, 0.08), p(0.92, 0.92)));
        painter.drawPolyline(QList<QPointF>{p(0.5, 0.24), p(0.5, 0.5), p(0.68, 0.62)});
    } else if (base == "macwindow") {
        painter.drawRoundedRect(QRectF(p(0.06, 0.16), p(0.94, 0.84)), s * 0.1, s * 0.1);
        painter.drawLine(p(0.06, 0.34), p(0.94, 0.34));
    } else if (base == "arrow") {
        painter.drawArc(QRectF(p(0.14, 0.14), p(0.86, 0.86)), 90 * 16, -300 * 16);
        painter.drawPolyline(QList<QPointF>{p(0.5, 0.02), p(0.62, 0.14), p(0.5, 0.26)});
    } else if (base == "gearshape") {
        painter.drawEllipse(QRectF(p(0.24, 0.24), p(0.76, 0.76)));
        painter.drawEllipse(QRectF(p(0.42, 0.42), p(0.58, 0.58)));
        for (int i = 0; i < 8; ++i) {
            const qreal angle = i * 3.14159265358979 / 4;
            painter.drawLine(p(0.5 + 0.27 * std::cos(angle), 0.5 + 0.27 * std::sin(angle)),
                             p(0.5 + 0.44 * std::cos(angle), 0.5 + 0.44 * std::sin(angle)));
        }
    } else if (base == "hammer") {
        painter.drawRoundedRect(QRectF(p(0.18, 0.14), p(0.7, 0.34)), s * 0.04, s * 0.04);
        painter.drawLine(p(0.44, 0.34), p(0.44, 0.9));
    } else if (base == "xmark") {
        if (name.contains("circle")) painter.drawEllipse(QRectF(p(0.06, 0.06), p(0.94, 0.94)));
        painter.drawLine(p(0.34, 0.34), p(0.66, 0.66));
        painter.drawLine(p(0.66, 0.34), p(0.34, 0.66));
    } else if (base == "questionmark") {
        if (name.contains("circle")) painter.drawEllipse(QRectF(p(0.06, 0.06), p(0.94, 0.94)));
        QPainterPath hook;
        hook.moveTo(p(0.36, 0.38));
        hook.cubicTo(p(0.36, 0.2), p(0.64, 0.2), p(0.64, 0.38));
        hook.cubicTo(p(0.64, 0.5), p(0.5, 0.5), p(0.5, 0.62));
        painter.drawPath(hook);
        painter.drawPoint(p(0.5, 0.76));
    } else {
        painter.drawEllipse(QRectF(p(0.12, 0.12), p(0.88, 0.88)));
    }
    painter.restore();
}

}  // namespace hushwarden::kit
