#include "app/components/KitShapes.h"

#include <algorithm>

namespace hushwarden::kit {

namespace {

// How far along each edge the continuous corner starts, in radii, and its control points,
// for a corner whose straight edges meet at the origin, walking from the x edge to the y edge.
constexpr qreal kExtent = 1.52866483;

struct CornerFrame {
    QPointF corner;
    QPointF along;   // unit vector along the edge the path arrives on, pointing at the corner
    QPointF across;  // unit vector along the edge the path leaves on, pointing away from the corner
};

// One corner: arriving toward `corner` along `along`, leaving along `across`. Coordinates
// (a, b) are a distance a before the corner on the arriving edge and b past it on the leaving one.
void addCorner(QPainterPath& path, const CornerFrame& f, qreal r, bool continuous) {
    const auto pt = [&](qreal a, qreal b) { return f.corner - f.along * (a * r) + f.across * (b * r); };
    if (r <= 0) {
        path.lineTo(f.corner);
        return;
    }
    if (!continuous) {
        path.lineTo(pt(1, 0));
        path.cubicTo(pt(1 - 0.5523, 0), pt(0, 1 - 0.5523), pt(0, 1));
        return;
    }
    path.lineTo(pt(kExtent, 0));
    path.cubicTo(pt(1.08849323, 0), pt(0.86840689, 0.02035990), pt(0.63149379, 0.07491139));
    path.cubicTo(pt(0.37282383, 0.16905956), pt(0.16905956, 0.37282383), pt(0.07491139, 0.63149379));
    path.cubicTo(pt(0.02035990, 0.86840689), pt(0, 1.08849323), pt(0, kExtent));
}

}  // namespace

QPainterPath continuousRoundedRect(const QRectF& rect, qreal radius) {
    return continuousRoundedRect(rect, radius, radius, radius, radius);
}

QPainterPath continuousRoundedRect(const QRectF& rect, qreal topLeft, qreal topRight, qreal bottomRight,
                                   qreal bottomLeft) {
    QPainterPath path;
    if (rect.isEmpty()) return path;
    const qreal half = std::min(rect.width(), rect.height()) / 2;
    const auto clampRadius = [&](qreal r) { return std::clamp(r, qreal(0), half); };
    const qreal r[4] = {clampRadius(topLeft), clampRadius(topRight), clampRadius(bottomRight), clampRadius(bottomLeft)};
    // Continuous corners need kExtent radii of straight edge each; where two corners would
    // overlap, both fall back to the circular arc.
    const bool continuous = std::all_of(std::begin(r), std::end(r), [&](qreal x) { return x * kExtent <= half; });
    const QPointF right(1, 0), down(0, 1);
    path.moveTo(rect.left() + (continuous ? r[0] * kExtent : r[0]), rect.top());
    addCorner(path, {rect.topRight(), right, down}, r[1], continuous);
    addCorner(path, {rect.bottomRight(), down, -right}, r[2], continuous);
    addCorner(path, {rect.bottomLeft(), -right, -down}, r[3], continuous);
    addCorner(path, {rect.topLeft(), -down, right}, r[0], continuous);
    path.closeSubpath();
    return path;
}

QPainterPath capsule(const QRectF& rect) {
    QPainterPath path;
    const qreal r = std::min(rect.width(), rect.height()) / 2;
    path.addRoundedRect(rect, r, r);
    return path;
}

}  // namespace hushwarden::kit
