/*
 * Works out the colours and fonts the kit draws with. Blending decodes both ends from
 * gamma-encoded sRGB to linear light, interpolates in OKLab and encodes the result again. The
 * scheme colours are fixed light and dark pairs, except the accent, which the environment
 * supplies; secondary text and materials replace the alpha of one of these, and status text blends
 * the caller's colour toward black. No state is kept, so a new environment takes effect as soon as
 * a caller asks again.
 */
#include "app/components/KitColor.h"

#include <QApplication>
#include <algorithm>
#include <cmath>

namespace hushwarden::kit {

namespace {

struct Lab {
    double l, a, b;
};

double toLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
// Negative input takes the straight branch, so pow never gets a negative base. fromOklab relies on
// this for blends that fall outside sRGB, then clamps them to 0.
double toGamma(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055; }

Lab toOklab(const QColor& color) {
    const double r = toLinear(color.redF()), g = toLinear(color.greenF()), b = toLinear(color.blueF());
    const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
    const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
    const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
    return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
            1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
            0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

QColor fromOklab(const Lab& lab, double alpha) {
    // Cubing undoes the cube roots of toOklab, and the sums invert its second matrix, so the
    // constants in both functions must change together.
    const double l = std::pow(lab.l + 0.3963377774 * lab.a + 0.2158037573 * lab.b, 3);
    const double m = std::pow(lab.l - 0.1055613458 * lab.a - 0.0638541728 * lab.b, 3);
    const double s = std::pow(lab.l - 0.0894841775 * lab.a - 1.2914855480 * lab.b, 3);
    const auto channel = [](double linear) { return std::clamp(toGamma(linear), 0.0, 1.0); };
    return QColor::fromRgbF(static_cast<float>(channel(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s)),
                            static_cast<float>(channel(-1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s)),
                            static_cast<float>(channel(-0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s)),
                            static_cast<float>(std::clamp(alpha, 0.0, 1.0)));
}

}  // namespace

QColor mix(const QColor& a, const QColor& b, double f) {
    f = std::clamp(f, 0.0, 1.0);
    // The two ends skip the trip through OKLab, so they come back exact, free of rounding.
    if (f == 0) return a.toRgb();
    if (f == 1) return b.toRgb();
    const Lab x = toOklab(a.toRgb()), y = toOklab(b.toRgb());
    // Alpha moves in a straight line beside the colour: from 1 to 0 at f 0.25 it is 0.75.
    return fromOklab({x.l + (y.l - x.l) * f, x.a + (y.a - x.a) * f, x.b + (y.b - x.b) * f},
                     a.alphaF() + (b.alphaF() - a.alphaF()) * f);
}

QColor at(const QColor& color, double p) {
    QColor c = color.toRgb();
    c.setAlphaF(static_cast<float>(std::clamp(p, 0.0, 1.0)));
    return c;
}

QColor SystemColors::controlBackground(const KitEnvironment& env) {
    return env.dark() ? QColor(0x26, 0x26, 0x2B) : QColor(0xFF, 0xFF, 0xFF);
}
QColor SystemColors::windowBackground(const KitEnvironment& env) {
    return env.dark() ? QColor(0x1E, 0x1E, 0x22) : QColor(0xF4, 0xF4, 0xF6);
}
QColor SystemColors::selectedContentBackground(const KitEnvironment& env) { return env.accent.toRgb(); }
QColor SystemColors::primaryText(const KitEnvironment& env) {
    return env.dark() ? QColor(0xEC, 0xEC, 0xEF) : QColor(0x1C, 0x1C, 0x1E);
}
QColor SystemColors::secondaryText(const KitEnvironment& env) { return at(primaryText(env), env.dark() ? 0.55 : 0.5); }
QColor SystemColors::red(const KitEnvironment& env) {
    return env.dark() ? QColor(0xFF, 0x45, 0x3A) : QColor(0xFF, 0x3B, 0x30);
}
QColor SystemColors::orange(const KitEnvironment& env) {
    return env.dark() ? QColor(0xFF, 0x9F, 0x0A) : QColor(0xFF, 0x95, 0x00);
}

QColor SystemColors::green(const KitEnvironment& env) {
    return env.dark() ? QColor(0x32, 0xD7, 0x4B) : QColor(0x28, 0xCD, 0x41);
}

QColor statusText(const QColor& status, const KitEnvironment& env) {
    // black() is opaque, so on the light scheme a translucent status also gains opacity: alpha 0.5
    // becomes 0.5 + 0.5 * 0.32 = 0.66.
    return env.dark() ? status : mix(status, black(), 0.32);
}

QColor materialColor(Material material, const KitEnvironment& env) {
    return at(SystemColors::windowBackground(env),
              material == Material::thin ? kThinMaterialOpacity : kUltraThinMaterialOpacity);
}

QFont kitFont(TextStyle style, QFont::Weight weight) {
    // Starting from a copy of the application font keeps its family; only the size and weight are
    // replaced.
    QFont font = QApplication::font();
    switch (style) {
    case TextStyle::caption: font.setPixelSize(10); break;
    case TextStyle::callout: font.setPixelSize(12); break;
    case TextStyle::body: font.setPixelSize(13); break;
    case TextStyle::title3: font.setPixelSize(15); break;
    }
    font.setWeight(weight);
    return font;
}

}  // namespace hushwarden::kit
