#pragma once

#include <QWidget>

#include "app/components/KitColor.h"
#include "app/components/KitLook.h"

namespace hushwarden::kit {

// Tinted status plates. With reduce transparency or increased contrast ("adapted") a faint
// tint can become unreadable, so the plate turns opaque with a solid outline in the colour
// and the text turns to the primary colour.
struct AdaptiveStatusLook {
    QColor fill;
    QColor outline;         // invalid: no outline
    qreal outlineWidth = 0; // 2 with increased contrast, 1 with reduce transparency alone
};
[[nodiscard]] bool isAdapted(const KitEnvironment& env);
AdaptiveStatusLook adaptiveStatusSurfaceLook(const KitEnvironment& env, const QColor& color, double opacity);
QColor adaptiveStatusForeground(const KitEnvironment& env, const QColor& color);
void paintAdaptiveStatusSurface(QPainter& painter, const QRectF& bounds, const KitEnvironment& env,
                                const QColor& color, double opacity, qreal cornerRadius);

// A container that draws the tinted plate behind whatever its layout holds. It adds no
// padding: the caller's layout margins give the plate its size.
class AdaptiveStatusSurface final : public QWidget {
public:
    AdaptiveStatusSurface(const QColor& color, double opacity, qreal cornerRadius, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
    double opacity_;
    qreal cornerRadius_;
};

// The glass plate of lists and grouped blocks: rounded 16, translucent with a faint accent
// gradient, a gradient edge and a soft drop shadow.
struct GlassListLook {
    bool opaqueBase = false;
    QColor base;
    Stops fill;  // only without reduce transparency
    Stops edge;
    Shadow shadow;
};
GlassListLook glassListLook(const KitEnvironment& env);
inline constexpr qreal kGlassListRadius = 16;
// The plate's layers (without its shadow, which the caller's finishing draws).
void paintGlassListPlate(QPainter& painter, const QPainterPath& shape, const QRectF& bounds, const KitEnvironment& env);

// A container on the glass plate; it and its children are clipped to the plate (antialiased),
// so a row drawn to the plate's edge shows the rounded corners.
class GlassListSurface final : public QWidget {
public:
    explicit GlassListSurface(QWidget* parent = nullptr, qreal cornerRadius = kGlassListRadius);
    [[nodiscard]] QPainterPath shape() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal cornerRadius_;
};

// The background of a selected list row: radius 10, accent tint, outline and shadow.
struct SelectionSurfaceLook {
    QColor material;  // invalid with reduce transparency
    QColor fill;
    QColor outline;
    Shadow shadow;
};
SelectionSurfaceLook selectionSurfaceLook(const KitEnvironment& env);
inline constexpr qreal kSelectionSurfaceRadius = 10;
// For list delegates: paints the surface, its shadow included, on a row's bounds.
void paintSelectionSurface(QPainter& painter, const QRectF& bounds, const KitEnvironment& env);

// The same as a widget placed behind a selected row; it takes no clicks and is not announced.
class SelectionSurface final : public QWidget {
public:
    explicit SelectionSurface(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The accent-tinted canvas behind the management window and every sheet.
struct RadialLayer {
    QPointF centre;
    qreal startRadius, endRadius;
    QColor colour;  // fades to clear between the two radii
};
struct CanvasLook {
    bool opaque = false;
    QColor solid;  // the one opaque colour with reduce transparency
    QColor backdrop;
    QColor wash;
    RadialLayer glow;
    RadialLayer shade;
    Stops sheen;
};
CanvasLook canvasLook(const KitEnvironment& env, const QColor& accent, const QRectF& bounds);
void paintCanvas(QPainter& painter, const QRectF& bounds, const KitEnvironment& env, const QColor& accent);

class CanvasBackground final : public QWidget {
public:
    // An invalid accent follows the environment's accent at every drawing.
    explicit CanvasBackground(QWidget* parent = nullptr, const QColor& accent = QColor());

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor accent_;
};

// The band a page's toolbar lies on, across the page: the ultra-thin material over a colour
// wash, white at 0.12 on the light scheme and black at 0.08 on the dark one. With reduce
// transparency the band is the opaque control background.
struct ToolbarBandLook {
    QColor wash;      // invalid with reduce transparency
    QColor material;  // opaque with reduce transparency
};
ToolbarBandLook toolbarBandLook(const KitEnvironment& env);
void paintToolbarBand(QPainter& painter, const QRectF& bounds, const KitEnvironment& env);

class ToolbarBand final : public QWidget {
public:
    explicit ToolbarBand(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// What lies under the canvas. Widgets cannot blur what is behind the window, and a
// translucent top-level window needs a compositor that most desktops here do not blur
// through, so the backdrop is the opaque window colour.
class WindowBackdrop final : public QWidget {
public:
    explicit WindowBackdrop(QWidget* parent = nullptr);
    static QColor colour(const KitEnvironment& env);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace hushwarden::kit
