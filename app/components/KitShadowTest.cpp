// The shadow renderer against the plain blur it replaced: the fast one must give the same
// bytes, shape by shape, radius by radius, at every device scale.
#include <gtest/gtest.h>

#include <QPainter>
#include <QtMath>
#include <QWidget>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "app/components/KitColor.h"
#include "app/components/KitShadow.h"
#include "app/components/KitShapes.h"
#include "app/components/testing/KitHeadless.h"

namespace hushwarden::kit {
namespace {

// The renderer as it was: a box blur walking each column with a division per pixel, and the
// tint made by filling the colour and drawing the mask over it with DestinationIn.
namespace plain {

// Blurs the mask in place, rows first and then columns. The order matters to a byte comparison,
// because every pass truncates its averages and the column pass works on values already rounded by
// the row pass.
void boxBlurAlpha(QImage& image, int boxRadius) {
    if (boxRadius <= 0) return;
    const int w = image.width(), h = image.height();
    std::vector<int> line(static_cast<std::size_t>(std::max(w, h)));
    const int window = 2 * boxRadius + 1;
    const auto pass = [&](uchar* data, int count, int stride) {
        // The pass overwrites the pixels it still needs, so it averages from this copy. The buffer
        // is as long as the longer side and serves rows and columns alike.
        for (int i = 0; i < count; ++i) line[static_cast<std::size_t>(i)] = data[i * stride];
        int sum = 0;
        // The sum starts as the window around pixel 0, with positions beyond either end counting
        // as zero. With a box radius of 2 and values 10, 20, 30, 40, it is 60, so the first output
        // is 60 / 5 = 12.
        for (int i = -boxRadius; i <= boxRadius; ++i) sum += (i >= 0 && i < count) ? line[static_cast<std::size_t>(i)] : 0;
        for (int i = 0; i < count; ++i) {
            data[i * stride] = static_cast<uchar>(sum / window);
            // Slides the window one pixel on, dropping its oldest value and taking in the next. At
            // pixel 0 with a box radius of 2, out is -2 and is skipped, while in is 3. The cost
            // per pixel therefore does not grow with the radius.
            const int out = i - boxRadius, in = i + boxRadius + 1;
            if (out >= 0) sum -= line[static_cast<std::size_t>(out)];
            if (in < count) sum += line[static_cast<std::size_t>(in)];
        }
    };
    for (int y = 0; y < h; ++y) pass(image.scanLine(y), w, 1);
    // Scan lines are padded to a multiple of four bytes, so a step down a column is the line's
    // byte length and not the width.
    const qsizetype stride = image.bytesPerLine();
    for (int x = 0; x < w; ++x) pass(image.bits() + x, h, static_cast<int>(stride));
}

ShadowImage renderShadow(const QPainterPath& shape, const Shadow& shadow, qreal scale) {
    const QRectF bounds = shape.boundingRect();
    const qreal sigma = shadow.radius / 2;
    // The margin is in logical units and holds the blur's spread: a radius of 24 gives a sigma of
    // 12 and a pad of 36 + 2 = 38.
    const qreal pad = std::ceil(3 * sigma) + 2;
    const QRectF area = bounds.adjusted(-pad, -pad, pad, pad).translated(shadow.offset);
    // The extra pixel each way covers what rounding the scaled size may lose. An area of 136 x 106
    // at scale 1.5 becomes 204 x 159, then 205 x 160.
    const QSize pixels((area.size() * scale).toSize() + QSize(1, 1));

    QImage mask(pixels, QImage::Format_Alpha8);
    mask.fill(0);
    {
        // The painter lives in its own block so that it has finished with the mask before the blur
        // writes to the same pixels.
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(scale, scale);
        // The area already includes the offset, so adding it back cancels it: the shape lands one
        // pad in from the mask's top-left, whatever the offset.
        p.translate(-area.topLeft() + shadow.offset);
        p.fillPath(shape, Qt::black);
    }
    const qreal s = sigma * scale;
    // Three boxes of width w have a combined variance of (w * w - 1) / 4. Setting that to s * s
    // gives w = sqrt(4 * s * s + 1), and the box radius is half of w - 1. For radius 24 at scale
    // 1, s is 12, w is about 24.02 and the radius 11.51 rounds to 12, a window of 25 pixels.
    const int box = static_cast<int>(std::lround((std::sqrt(4 * s * s + 1) - 1) / 2));
    for (int i = 0; i < 3; ++i) boxBlurAlpha(mask, box);

    QImage tinted(pixels, QImage::Format_ARGB32_Premultiplied);
    tinted.fill(shadow.color);
    {
        QPainter p(&tinted);
        p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        // Scales the solid colour by the mask's alpha. It is drawn before the painter is scaled,
        // so mask and tint match pixel for pixel.
        p.drawImage(0, 0, mask);
        p.setRenderHint(QPainter::Antialiasing);
        p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
        p.scale(scale, scale);
        // The offset is not added here, unlike in the mask: this is where the control itself sits,
        // so the cut removes the area under the control and not under the displaced shadow.
        p.translate(-area.topLeft());
        p.fillPath(shape, Qt::black);
    }
    // Set only after painting, since a painter on an image with a ratio scales by it and the
    // explicit scale above would then count twice.
    tinted.setDevicePixelRatio(scale);
    // The origin is the offset less the pad: radius 24 and offset (0, 12) give (-38, -26). The
    // caller adds the position of the shape's bounds.
    return {std::move(tinted), area.topLeft() - bounds.topLeft()};
}

// The finish as it was: the clip mask a full ARGB image.
class FinishEffect final : public QGraphicsEffect {
public:
    explicit FinishEffect(std::function<Finish()> finish) : finish_(std::move(finish)) {}

protected:
    void draw(QPainter* painter) override {
        // This reference clips whatever clipToShape says and draws no shadows, so it only matches
        // a finish that asks for clipping and has an empty shadow list.
        const Finish finish = finish_();
        QPoint offset;
        const QPixmap source = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
        // Returning before save() keeps the painter's save and restore calls paired.
        if (source.isNull()) return;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // Multiplied into the painter's opacity, so one set further out still applies.
        painter->setOpacity(painter->opacity() * finish.opacity);
        if (finish.scale != 1) {
            // Scaling about the centre makes a pressed control shrink evenly from all sides
            // instead of towards its origin.
            const QPointF centre = sourceBoundingRect(Qt::LogicalCoordinates).center();
            painter->translate(centre);
            painter->scale(finish.scale, finish.scale);
            painter->translate(-centre);
        }
        QImage clipped = source.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QImage clipMask(clipped.size(), QImage::Format_ARGB32_Premultiplied);
        clipMask.fill(Qt::transparent);
        {
            QPainter p(&clipMask);
            p.setRenderHint(QPainter::Antialiasing);
            p.scale(source.devicePixelRatioF(), source.devicePixelRatioF());
            // The shape is in the control's coordinates, while the mask's first pixel stands for
            // the pixmap's top-left, which is at offset.
            p.translate(-QPointF(offset));
            p.fillPath(finish.shape, Qt::black);
        }
        // With equal ratios on both images the mask is drawn over the pixels one to one, without
        // resampling.
        clipMask.setDevicePixelRatio(source.devicePixelRatioF());
        {
            QPainter p(&clipped);
            p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            p.drawImage(0, 0, clipMask);
        }
        clipped.setDevicePixelRatio(source.devicePixelRatioF());
        painter->drawImage(offset, clipped);
        painter->restore();
    }

private:
    std::function<Finish()> finish_;
};

}  // namespace plain

// Where two images first differ, for a failure that says more than "not equal".
std::string firstDifference(const QImage& a, const QImage& b) {
    // Both checks must come before the loops, which use the first image's size to index the second
    // and read every pixel as 32 bits.
    if (a.size() != b.size()) return "sizes differ";
    if (a.format() != b.format()) return "formats differ";
    for (int y = 0; y < a.height(); ++y) {
        const auto* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* rb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            if (ra[x] != rb[x])
                return QString("(%1, %2): %3 instead of %4").arg(x).arg(y).arg(ra[x], 8, 16).arg(rb[x], 8, 16).toStdString();
        }
    }
    // An empty string means equal pixels. The device pixel ratio is not compared here, so
    // expectSameAsPlain checks it separately.
    return {};
}

// Uses non-fatal expectations, so one failing combination does not stop the rest, and the trace
// tells which one it was.
void expectSameAsPlain(const QPainterPath& shape, const Shadow& shadow, qreal scale) {
    SCOPED_TRACE(QString("radius %1, offset (%2, %3), scale %4, shape %5")
                     .arg(shadow.radius).arg(shadow.offset.x()).arg(shadow.offset.y()).arg(scale)
                     .arg(QString::number(shape.boundingRect().width()) + "x" + QString::number(shape.boundingRect().height()))
                     .toStdString());
    const ShadowImage fast = renderShadowImageForTesting(shape, shadow, scale);
    const ShadowImage reference = plain::renderShadow(shape, shadow, scale);
    EXPECT_EQ(fast.origin, reference.origin);
    EXPECT_EQ(fast.image.devicePixelRatio(), reference.image.devicePixelRatio());
    EXPECT_EQ(firstDifference(fast.image, reference.image), "");
}

QPainterPath oddPath() {
    // Curves, a concave notch and a crossing, at a position off the pixel grid.
    QPainterPath path;
    path.moveTo(10.3, 5.7);
    path.cubicTo(60.2, -8.1, 75.9, 40.4, 52.5, 47.25);
    path.lineTo(31.1, 22.6);
    path.lineTo(18.8, 51.3);
    path.quadTo(-4.4, 30.2, 10.3, 5.7);
    // Under the path's default odd-even rule, the part of the ellipse that overlaps the first
    // outline becomes a hole.
    path.addEllipse(QPointF(40.5, 18.25), 6.3, 9.1);
    return path;
}

TEST(ShadowRenderTest, SmallShapesGiveTheSameBytesAsThePlainBlurAtEveryRadiusOffsetAndScale) {
    testing::headlessKitApplication();
    const std::vector<QPainterPath> shapes = {
        continuousRoundedRect(QRectF(0, 0, 3, 2), 1),             // smaller than any box
        continuousRoundedRect(QRectF(20.5, 20.25, 60, 30), 9),    // a button off the grid
        continuousRoundedRect(QRectF(0, 0, 148, 44), 12, 12, 4, 4),
        capsule(QRectF(3, 7, 51, 31)),
        oddPath(),
    };
    const QColor colours[] = {at(black(), 0.34), at(QColor(0x7d, 0x6e, 0xf5), 0.22), white(), at(QColor(0x20, 0xc0, 0x60), 0.61)};
    const QPointF offsets[] = {{0, 0}, {0, 12}, {3.5, -2.25}};
    // At the scales below these give windows from 3 pixels (radius 2 at scale 1) to 49 (radius 24
    // at scale 2).
    const qreal radii[] = {2, 5, 7, 8, 18, 24};
    const qreal scales[] = {1, 1.5, 2};
    // Runs on across all loops. Each radius takes nine steps, which shifts the four colours by
    // one, so every pairing of offset and scale meets every colour for each shape.
    int n = 0;
    for (const QPainterPath& shape : shapes)
        for (const qreal radius : radii)
            for (const QPointF& offset : offsets)
                for (const qreal scale : scales)
                    expectSameAsPlain(shape, Shadow{colours[n++ % 4], radius, offset}, scale);
}

TEST(ShadowRenderTest, LargeSheetsAndHugeRadiiGiveTheSameBytesAsThePlainBlur) {
    testing::headlessKitApplication();
    const QPainterPath sheet = continuousRoundedRect(QRectF(0, 0, 720, 520), 18);
    for (const qreal scale : {1.0, 1.5, 2.0}) expectSameAsPlain(sheet, Shadow{at(black(), 0.34), 24, {0, 12}}, scale);
    expectSameAsPlain(continuousRoundedRect(QRectF(0, 0, 301, 207), 22, 22, 14, 14), Shadow{at(black(), 0.42), 28, {0, 0}}, 1.5);
    // A window of 203 pixels has no exact 16-bit reciprocal, and one over 257 pixels overflows
    // 16-bit sums: both take the plain division.
    const QPainterPath dot = continuousRoundedRect(QRectF(0, 0, 12, 9), 3);
    // Here s is 101.5, which gives a box radius of 101 and so a window of 2 * 101 + 1 = 203.
    expectSameAsPlain(dot, Shadow{at(black(), 0.5), 203, {0, 4}}, 1);
    // This gives a box radius of 131 and a window of 263. A fully covered window sums to 263 * 255
    // = 67065, above the 16-bit limit of 65535.
    expectSameAsPlain(dot, Shadow{at(black(), 0.5), 262, {0, 0}}, 1);
    // No blur at all: a radius under a pixel.
    expectSameAsPlain(dot, Shadow{at(black(), 0.5), 0.5, {0, 1}}, 1);
}

QImage backdrop(QSize logical, qreal scale) {
    QImage image((QSizeF(logical) * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
    // Must precede the painter, which then takes logical coordinates for the gradient and the
    // fill.
    image.setDevicePixelRatio(scale);
    QPainter p(&image);
    QLinearGradient gradient(0, 0, logical.width(), logical.height());
    gradient.setColorAt(0, QColor(240, 240, 250, 255));
    gradient.setColorAt(1, QColor(40, 90, 160, 120));
    // A new QImage holds undefined pixels. Source mode overwrites them, while blending the
    // translucent end of the gradient would mix them in and make the two images depend on chance.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(QRect(QPoint(0, 0), logical), gradient);
    return image;
}

TEST(ShadowPaintTest, LeavingOutTheCutOutShapeGivesTheSameBytesAsDrawingTheWholeImage) {
    testing::headlessKitApplication();
    struct Placement {
        const char* what;
        std::function<void(QPainter&)> set;
    };
    // Each entry changes the painter in a way that could expose a skipped area. In Source mode,
    // for instance, even the transparent pixels of the cut-out replace the backdrop, so leaving
    // them out would show.
    const Placement placements[] = {
        {"as is", [](QPainter&) {}},
        {"moved by whole units", [](QPainter& p) { p.translate(7, -3); }},
        {"moved by a fraction", [](QPainter& p) { p.translate(0.5, 0.25); }},
        {"pressed", [](QPainter& p) { p.scale(0.97, 0.97); }},
        {"smooth and translucent", [](QPainter& p) {
             p.setRenderHint(QPainter::SmoothPixmapTransform);
             p.setOpacity(0.6);
         }},
        {"replacing what is below", [](QPainter& p) { p.setCompositionMode(QPainter::CompositionMode_Source); }},
        {"smooth and pressed", [](QPainter& p) {
             p.setRenderHint(QPainter::SmoothPixmapTransform);
             p.translate(120, 80);
             p.scale(1.04, 1.04);
             p.translate(-120, -80);
         }},
    };
    const std::vector<QPainterPath> shapes = {
        continuousRoundedRect(QRectF(40, 30, 160, 96), 18),
        continuousRoundedRect(QRectF(40.5, 30.25, 61, 33), 9),
        capsule(QRectF(50, 60, 120, 24)),
        oddPath().translated(60, 50),
    };
    const Shadow shadows[] = {{at(black(), 0.34), 24, {0, 12}}, {at(QColor(0x7d, 0x6e, 0xf5), 0.3), 7, {2.5, 4}}};
    for (const qreal scale : {1.0, 1.5, 2.0}) {
        for (const Placement& placement : placements) {
            for (const QPainterPath& shape : shapes) {
                for (const Shadow& shadow : shadows) {
                    SCOPED_TRACE(QString("%1 at %2, radius %3, shape %4")
                                     .arg(placement.what).arg(scale).arg(shadow.radius).arg(shape.boundingRect().x())
                                     .toStdString());
                    QImage painted = backdrop({260, 200}, scale);
                    // Both drawings start from identical pixels, so any difference comes from the
                    // shadow alone.
                    QImage whole = painted.copy();
                    {
                        QPainter p(&painted);
                        p.setRenderHint(QPainter::Antialiasing);
                        placement.set(p);
                        paintShadow(p, shape, shadow);
                    }
                    {
                        QPainter p(&whole);
                        p.setRenderHint(QPainter::Antialiasing);
                        placement.set(p);
                        // The reference is rendered at the image's ratio even where the placement
                        // scales the painter, so paintShadow has to match that choice.
                        const ShadowImage reference = plain::renderShadow(shape, shadow, scale);
                        p.drawImage(shape.boundingRect().topLeft() + reference.origin, reference.image);
                    }
                    EXPECT_EQ(firstDifference(painted, whole), "");
                }
            }
        }
    }
}

// A plate with a gradient, translucent parts and a hard edge, so every coverage value of the
// clip meets a different colour.
class Plate final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QLinearGradient gradient(0, 0, width(), height());
        gradient.setColorAt(0, QColor(200, 40, 90, 255));
        gradient.setColorAt(0.5, QColor(30, 160, 220, 140));
        gradient.setColorAt(1, QColor(250, 250, 250, 60));
        p.fillRect(rect(), gradient);
        // An opaque block over the left third gives the hard edge and puts full alpha under the
        // corners on that side.
        p.fillRect(QRect(0, 0, width() / 3, height()), QColor(0, 0, 0, 255));
    }
};

// Takes over the effect: the plate owns it, and root owns the plate, so everything goes when root
// leaves scope. The image is a value and outlives them.
QImage renderThrough(QGraphicsEffect* effect, QRect place, qreal scale) {
    QWidget root;
    // With the plate placed about 20 units in, some 40 remain to its right and below, so its
    // outline stays clear of the image's edges.
    root.resize(place.size() + QSize(60, 60));
    auto* plate = new Plate(&root);
    plate->setGeometry(place);
    plate->setGraphicsEffect(effect);
    QImage image((QSizeF(root.size()) * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(QColor(90, 120, 60, 200));
    root.render(&image);
    return image;
}

TEST(FinishEffectTest, ClippingToTheShapeCutsEveryCornerAtEveryRatioAsAFullColourMaskDoes) {
    testing::headlessKitApplication();
    struct Case {
        QRect place;
        qreal scale;
        qreal press;
    };
    std::vector<Case> cases;
    for (const QSize size : {QSize(148, 44), QSize(31, 17), QSize(720, 520)})
        for (const qreal scale : {1.0, 1.5, 2.0})
            for (const qreal press : {1.0, 0.97}) cases.push_back({QRect(QPoint(20, 20), size), scale, press});
    // At ratio 1.5 the plate's left and top fall at 31.5 and 34.5 device pixels.
    cases.push_back({QRect(21, 23, 148, 44), 1.5, 1});  // lands between device pixels
    for (const Case& c : cases) {
        SCOPED_TRACE(QString("%1x%2 at (%3, %4), ratio %5, pressed to %6")
                         .arg(c.place.width()).arg(c.place.height()).arg(c.place.x()).arg(c.place.y())
                         .arg(c.scale).arg(c.press).toStdString());
        // The shape starts at (0, 0) because a finish is given in the plate's own coordinates, not
        // its parent's.
        const QPainterPath shape = continuousRoundedRect(QRectF(QPointF(0, 0), QSizeF(c.place.size())), 13.5);
        const auto finish = [shape, press = c.press] { return Finish{shape, {}, 0.8, press, true}; };
        const QImage fast = renderThrough(new FinishEffect(finish, 0), c.place, c.scale);
        const QImage reference = renderThrough(new plain::FinishEffect(finish), c.place, c.scale);
        EXPECT_EQ(firstDifference(fast, reference), "");
        // Every corner of the plate is cut round at every ratio: its outermost device pixels
        // show the backdrop, as the backdrop's own corner does.
        const QRect device(QPoint(qCeil(c.place.left() * c.scale), qCeil(c.place.top() * c.scale)),
                           QPoint(qFloor((c.place.right() + 1) * c.scale) - 1, qFloor((c.place.bottom() + 1) * c.scale) - 1));
        // A pressed plate is shrunk about its centre, so its corners no longer lie on these
        // pixels.
        if (c.press == 1) {
            for (const QPoint corner : {device.topLeft(), device.topRight(), device.bottomLeft(), device.bottomRight()})
                EXPECT_EQ(fast.pixel(corner), fast.pixel(0, 0)) << corner.x() << "," << corner.y();
        }
    }
}

}  // namespace
}  // namespace hushwarden::kit
