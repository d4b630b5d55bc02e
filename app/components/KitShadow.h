#pragma once

#include <QColor>
#include <QGraphicsEffect>
#include <QImage>
#include <QPainterPath>
#include <QPointF>
#include <functional>
#include <vector>

class QPainter;

namespace hushwarden::kit {

// A soft shadow of a shape: its colour, blur radius and offset (down is positive).
struct Shadow {
    QColor color;
    qreal radius = 0;
    QPointF offset;

    friend bool operator==(const Shadow&, const Shadow&) = default;
};

// How far a shadow reaches beyond its shape.
qreal shadowReach(const Shadow& shadow);

// Paints the shadow of `shape` (in the painter's coordinates) outside the shape only, so a
// translucent fill drawn over it is not darkened from below. The blurred, tinted image is
// cached by shape, radius, offset and colour, so redrawing an unchanged control blurs nothing.
void paintShadow(QPainter& painter, const QPainterPath& shape, const Shadow& shadow);

// A shadow as paintShadow caches it: tinted, with the shape cut out, at the device scale it
// was made for, and where its top-left goes relative to the shape's bounds.
struct ShadowImage {
    QImage image;
    QPointF origin;
};

// Blurs and tints a shadow afresh, without the cache, as paintShadow does on a miss: the
// tests compare it with a plain blur and the benchmark times it.
ShadowImage renderShadowImageForTesting(const QPainterPath& shape, const Shadow& shadow, qreal scale);

// Number of blurs computed so far in this process: the cache test and the benchmark count
// the blurs a drawing cost.
std::size_t shadowBlurCountForTesting();

// What the kit lays over a whole control after it has painted itself: the shadows of its
// shape, the press scale, the opacity of the enabled state and, for plates, an antialiased
// clip of the control and its children to the shape.
struct Finish {
    QPainterPath shape;
    std::vector<Shadow> shadows;
    qreal opacity = 1;
    qreal scale = 1;
    bool clipToShape = false;
};

// A graphics effect that applies a Finish asked of its control at every drawing. Widgets
// cannot draw outside their rectangle; the effect can, so a control keeps its own size
// (a tab stays 148 x 44) while its shadow spreads around it.
class FinishEffect final : public QGraphicsEffect {
public:
    FinishEffect(std::function<Finish()> finish, qreal reach, QObject* parent = nullptr);

    QRectF boundingRectFor(const QRectF& rect) const override;
    [[nodiscard]] Finish currentFinish() const { return finish_(); }

protected:
    void draw(QPainter* painter) override;

private:
    std::function<Finish()> finish_;
    qreal reach_;
    // The last clip mask, kept while the control's size and shape stay the same.
    QImage clipMask_;
    QPainterPath clipShape_;
    // The block of the mask that keeps everything, in its pixels; drawn without composing.
    QRect clipSolid_;
};

}  // namespace hushwarden::kit
