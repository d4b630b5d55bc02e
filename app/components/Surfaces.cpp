/*
 * Works out the colours of the kit's surfaces and paints them. For most surfaces a look function
 * turns the environment into plain values, a paint function or paintEvent lays those down from
 * back to front, and a widget draws the result over its own rect. No look is cached: each
 * paintEvent reads kitEnvironment(this) again, so a repaint is enough to pick up a changed scheme,
 * accent or accessibility setting. An invalid QColor in a look stands for a layer to leave out, so
 * painting code has to test for it. The glass list and selection widgets leave their shadows to a
 * FinishEffect and do not paint them in paintEvent.
 */
#include "app/components/Surfaces.h"

#include <QPainter>
#include <QRadialGradient>
#include <algorithm>

#include "app/components/KitAccessibility.h"
#include "app/components/KitShapes.h"
#include "core/model/PresentationRules.h"

namespace hushwarden::kit {

bool isAdapted(const KitEnvironment& env) {
    return AccessibilityVisualPolicy::prefersSolidPresentation(env.reduceTransparency, env.increasedContrast);
}

AdaptiveStatusLook adaptiveStatusSurfaceLook(const KitEnvironment& env, const QColor& color, double opacity) {
    if (!isAdapted(env)) return {at(color, opacity), QColor(), 0};
    // The status colour moves from the fill to the outline at full opacity, so the status still
    // shows. Increased contrast decides the width: with both settings on it is 2, not 1.
    return {SystemColors::controlBackground(env), at(color, 1.0), env.increasedContrast ? 2.0 : 1.0};
}

// Uses the same isAdapted test as the plate, so text and fill change over together. With different
// tests, status-coloured text could land on the opaque plate.
QColor adaptiveStatusForeground(const KitEnvironment& env, const QColor& color) {
    return isAdapted(env) ? SystemColors::primaryText(env) : color;
}

void paintAdaptiveStatusSurface(QPainter& painter, const QRectF& bounds, const KitEnvironment& env,
                                const QColor& color, double opacity, qreal cornerRadius) {
    const AdaptiveStatusLook look = adaptiveStatusSurfaceLook(env, color, opacity);
    const QPainterPath shape = continuousRoundedRect(bounds, cornerRadius);
    // The painter is the caller's; save and restore keep the antialiasing hint from leaking into
    // what it draws next.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(shape, look.fill);
    if (look.outline.isValid()) strokeOutline(painter, shape, look.outline, look.outlineWidth);
    painter.restore();
}

AdaptiveStatusSurface::AdaptiveStatusSurface(const QColor& color, double opacity, qreal cornerRadius, QWidget* parent)
    : QWidget(parent), color_(color), opacity_(opacity), cornerRadius_(cornerRadius) {}

void AdaptiveStatusSurface::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintAdaptiveStatusSurface(p, QRectF(rect()), kitEnvironment(this), color_, opacity_, cornerRadius_);
}

ToolbarBandLook toolbarBandLook(const KitEnvironment& env) {
    // Only reduce transparency counts here, unlike isAdapted: increased contrast alone leaves the
    // band translucent.
    if (env.reduceTransparency) return {QColor(), SystemColors::controlBackground(env)};
    return {env.dark() ? at(black(), 0.08) : at(white(), 0.12), materialColor(Material::ultraThin, env)};
}

void paintToolbarBand(QPainter& painter, const QRectF& bounds, const KitEnvironment& env) {
    const ToolbarBandLook look = toolbarBandLook(env);
    // An invalid QColor still holds black component values, so filling with it unchecked would not
    // be the same as drawing nothing.
    if (look.wash.isValid()) painter.fillRect(bounds, look.wash);
    painter.fillRect(bounds, look.material);
}

ToolbarBand::ToolbarBand(QWidget* parent) : QWidget(parent) {}

void ToolbarBand::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintToolbarBand(painter, QRectF(rect()), kitEnvironment(this));
}

GlassListLook glassListLook(const KitEnvironment& env) {
    const bool dark = env.dark();
    const QColor accent = env.accent;
    GlassListLook look;
    look.opaqueBase = env.reduceTransparency;
    look.base = env.reduceTransparency ? SystemColors::controlBackground(env) : materialColor(Material::thin, env);
    if (dark) {
        look.fill = {at(white(), 0.045), at(mix(accent, black(), 0.35), 0.08), at(black(), 0.10)};
        look.edge = {at(white(), 0.28), at(mix(accent, white(), 0.18), 0.46), at(accent, 0.16)};
    } else {
        look.fill = {at(white(), 0.22), at(mix(accent, white(), 0.52), 0.09), at(mix(accent, black(), 0.16), 0.035)};
        look.edge = {at(white(), 0.76), at(accent, 0.34), at(black(), 0.08)};
    }
    // The 18 and {0, 8} are repeated in the shadowReach call of the GlassListSurface constructor;
    // change both together.
    look.shadow = {at(black(), dark ? 0.24 : 0.10), 18, {0, 8}};
    return look;
}

void paintGlassListPlate(QPainter& painter, const QPainterPath& shape, const QRectF& bounds, const KitEnvironment& env) {
    const GlassListLook look = glassListLook(env);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(shape, look.base);
    // With an opaque base the gradient is skipped although the look still carries its stops. The
    // edge is stroked in both cases, and last, so that no fill covers it.
    if (!look.opaqueBase) painter.fillPath(shape, look.fill.gradient(bounds));
    strokeOutline(painter, shape, look.edge.gradient(bounds));
    painter.restore();
}

GlassListSurface::GlassListSurface(QWidget* parent, qreal cornerRadius) : QWidget(parent), cornerRadius_(cornerRadius) {
    // The lambda works out shape and shadow when it is called, so it follows the current size and
    // environment, while the reach is computed once, here. The widget owns the effect, so the
    // captured pointer and the effect go together.
    setGraphicsEffect(new FinishEffect(
        [this] { return Finish{shape(), {glassListLook(kitEnvironment(this)).shadow}, 1, 1, true}; },
        shadowReach({{}, 18, {0, 8}}), this));
}

// Used by both the effect and paintEvent, so the finish and the painted plate share one outline.
QPainterPath GlassListSurface::shape() const { return continuousRoundedRect(QRectF(rect()), cornerRadius_); }

void GlassListSurface::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintGlassListPlate(p, shape(), QRectF(rect()), kitEnvironment(this));
}

SelectionSurfaceLook selectionSurfaceLook(const KitEnvironment& env) {
    const bool dark = env.dark();
    SelectionSurfaceLook look;
    if (env.reduceTransparency) {
        // The material stays invalid on this path, and the fill is stronger to make up for it:
        // 0.28, against 0.14 or 0.10 over the material.
        look.fill = at(SystemColors::selectedContentBackground(env), 0.28);
    } else {
        look.material = materialColor(Material::thin, env);
        look.fill = at(env.accent, dark ? 0.14 : 0.10);
    }
    look.outline = at(mix(env.accent, white(), 0.18), dark ? 0.42 : 0.30);
    look.shadow = {at(env.accent, dark ? 0.13 : 0.07), 5, {0, 2}};
    return look;
}

void paintSelectionSurface(QPainter& painter, const QRectF& bounds, const KitEnvironment& env) {
    const SelectionSurfaceLook look = selectionSurfaceLook(env);
    const QPainterPath shape = continuousRoundedRect(bounds, kSelectionSurfaceRadius);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Goes first so that the plate lies over it. A row's painter can draw past the row's bounds,
    // whereas a widget's own painting is clipped to its rect, which is why SelectionSurface uses
    // an effect for this.
    paintShadow(painter, shape, look.shadow);
    if (look.material.isValid()) painter.fillPath(shape, look.material);
    painter.fillPath(shape, look.fill);
    strokeOutline(painter, shape, look.outline);
    painter.restore();
}

SelectionSurface::SelectionSurface(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    markDecorative(this);
    setFocusPolicy(Qt::NoFocus);
    setGraphicsEffect(new FinishEffect(
        [this] {
            return Finish{continuousRoundedRect(QRectF(rect()), kSelectionSurfaceRadius),
                          {selectionSurfaceLook(kitEnvironment(this)).shadow}, 1, 1, false};
        },
        shadowReach({{}, 5, {0, 2}}), this));
}

// Repeats the layers of paintSelectionSurface without the shadow, which the effect supplies;
// calling that function here would draw the shadow twice. A new layer has to be added in both
// places.
void SelectionSurface::paintEvent(QPaintEvent*) {
    const KitEnvironment env = kitEnvironment(this);
    const SelectionSurfaceLook look = selectionSurfaceLook(env);
    const QPainterPath shape = continuousRoundedRect(QRectF(rect()), kSelectionSurfaceRadius);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (look.material.isValid()) p.fillPath(shape, look.material);
    p.fillPath(shape, look.fill);
    strokeOutline(p, shape, look.outline);
}

CanvasLook canvasLook(const KitEnvironment& env, const QColor& accent, const QRectF& bounds) {
    const bool dark = env.dark();
    CanvasLook look;
    // Only `solid` is filled in on this path, and the radii of glow and shade have no initial
    // values, so callers must check `opaque` before reading any other layer.
    if (env.reduceTransparency) {
        look.opaque = true;
        look.solid = dark ? mix(accent, black(), 0.90) : mix(accent, white(), 0.82);
        return look;
    }
    // The radii scale with the longer side. For bounds of 1200 by 800 the extent is 1200: the glow
    // fades from 24 to 828 around the top right corner, the shade from 36 to 744 around the bottom
    // left.
    const qreal extent = std::max(bounds.width(), bounds.height());
    look.backdrop = WindowBackdrop::colour(env);
    look.wash = at(accent, 0.32);
    look.glow = {bounds.topRight(), 0.02 * extent, 0.69 * extent, at(mix(accent, white(), 0.08), dark ? 0.23 : 0.13)};
    look.shade = {bounds.bottomLeft(), 0.03 * extent, 0.62 * extent, at(mix(accent, black(), 0.36), dark ? 0.17 : 0.10)};
    look.sheen = dark ? Stops{at(white(), 0.05), at(mix(accent, black(), 0.78), 0.15), at(black(), 0.12)}
                      : Stops{at(white(), 0.21), at(mix(accent, white(), 0.68), 0.08), at(black(), 0.03)};
    return look;
}

namespace {

void paintRadial(QPainter& painter, const QRectF& bounds, const RadialLayer& layer) {
    // Empty bounds give an extent of 0 and so a zero radius, which would make the division below
    // 0/0.
    if (layer.endRadius <= 0) return;
    QRadialGradient g(layer.centre, layer.endRadius);
    g.setColorAt(0, layer.colour);
    // Holds the full colour out to startRadius before the fade; for the glow that is 0.02 / 0.69,
    // about 0.029. Gradient positions must lie within 0 to 1, hence the clamp.
    g.setColorAt(std::clamp(layer.startRadius / layer.endRadius, 0.0, 1.0), layer.colour);
    // The gradient's default spread repeats this clear last stop beyond endRadius, so filling the
    // whole bounds adds no tint outside the circle.
    g.setColorAt(1, at(layer.colour, 0));
    painter.fillRect(bounds, g);
}

}  // namespace

void paintCanvas(QPainter& painter, const QRectF& bounds, const KitEnvironment& env, const QColor& accent) {
    const CanvasLook look = canvasLook(env, accent, bounds);
    if (look.opaque) {
        painter.fillRect(bounds, look.solid);
        return;
    }
    // The backdrop is opaque and would hide anything painted before it; the translucent layers
    // then build up on it in this order.
    painter.fillRect(bounds, look.backdrop);
    painter.fillRect(bounds, look.wash);
    paintRadial(painter, bounds, look.glow);
    paintRadial(painter, bounds, look.shade);
    painter.fillRect(bounds, look.sheen.gradient(bounds));
}

CanvasBackground::CanvasBackground(QWidget* parent, const QColor& accent) : QWidget(parent), accent_(accent) {
    // A pure backdrop: clicks go on to whatever lies under it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    markDecorative(this);
    setFocusPolicy(Qt::NoFocus);
}

void CanvasBackground::paintEvent(QPaintEvent*) {
    const KitEnvironment env = kitEnvironment(this);
    QPainter p(this);
    paintCanvas(p, QRectF(rect()), env, accent_.isValid() ? accent_ : env.accent);
}

WindowBackdrop::WindowBackdrop(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    markDecorative(this);
    setFocusPolicy(Qt::NoFocus);
}

// canvasLook takes its backdrop from here too, so a canvas and a bare backdrop start from the same
// colour.
QColor WindowBackdrop::colour(const KitEnvironment& env) { return SystemColors::windowBackground(env); }

void WindowBackdrop::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), colour(kitEnvironment(this)));
}

}  // namespace hushwarden::kit
