#pragma once

#include <QColor>
#include <QFont>

#include "app/components/KitEnvironment.h"

namespace hushwarden::kit {

// Colour a mixed toward b by the fraction f (0 gives a, 1 gives b) in OKLab, the perceptual
// space in which equal steps look equally large; the result is clamped to sRGB.
QColor mix(const QColor& a, const QColor& b, double f);
// The colour at opacity p (0 to 1); the colour's own alpha is replaced.
QColor at(const QColor& color, double p);

inline QColor white() { return QColor(255, 255, 255); }
inline QColor black() { return QColor(0, 0, 0); }

// The system colours the kit draws with, per scheme. They match the application palette the
// appearance services install, so a kit surface sits on the window without a seam.
struct SystemColors {
    static QColor controlBackground(const KitEnvironment& env);
    static QColor windowBackground(const KitEnvironment& env);
    // Background of selected content: the accent, as the application palette's highlight.
    static QColor selectedContentBackground(const KitEnvironment& env);
    static QColor primaryText(const KitEnvironment& env);
    static QColor secondaryText(const KitEnvironment& env);
    static QColor red(const KitEnvironment& env);
    static QColor orange(const KitEnvironment& env);
    static QColor green(const KitEnvironment& env);
};

// A status colour (green, orange, red) as text: the bright colours are symbols' colours, and
// on the light scheme they are darkened to stay legible at text sizes.
QColor statusText(const QColor& status, const KitEnvironment& env);

// The translucent materials. Widgets cannot blur what lies behind a window or a sibling, so a
// material is the window colour at a fixed opacity: thick enough to keep text legible over
// whatever is behind, thin enough to let the accent canvas tint through.
enum class Material { thin, ultraThin };
inline constexpr double kThinMaterialOpacity = 0.75;
inline constexpr double kUltraThinMaterialOpacity = 0.55;
QColor materialColor(Material material, const KitEnvironment& env);

// Opacity of a disabled button, toggle or tab (segments use 0.5).
inline constexpr double kDisabledOpacity = 0.46;

// Text styles, in pixels (one point is one logical pixel), from the application font family.
enum class TextStyle { caption, callout, body, title3 };
QFont kitFont(TextStyle style, QFont::Weight weight);

}  // namespace hushwarden::kit
