/*
 * Turns stored preference text into an appearance and an accent colour, and computes the colours
 * to draw with. Stored text meets strict matching on the way in, so a missing or malformed value
 * ends as a default and not as an error. The accent is read by storedAccentHex, parsed by fromHex
 * and can then be adapted to a scheme by readableAccent, which relies on relativeLuminance. No
 * state is kept here; the one write is the copy of a legacy accent to the current key.
 */
#include "app/services/AppAppearance.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <QtGlobal>

namespace hushwarden {

std::string_view rawValue(AppAppearance appearance) noexcept {
    switch (appearance) {
    case AppAppearance::dark: return "dark";
    case AppAppearance::light: return "light";
    case AppAppearance::system: return "system";
    }
    // The switch has no default label, so a compiler can warn about a case left out; this return
    // covers a value outside the enumerators.
    return "dark";
}

// In English; the settings page shows them translated under its appearance control's context.
std::string_view title(AppAppearance appearance) noexcept {
    switch (appearance) {
    //: Adjective: Dark appearance option.
    case AppAppearance::dark: return QT_TRANSLATE_NOOP("AppearanceControl", "Dark");
    //: Adjective: Light appearance option.
    case AppAppearance::light: return QT_TRANSLATE_NOOP("AppearanceControl", "Light");
    //: Noun: Appearance option that follows the desktop's setting.
    case AppAppearance::system: return QT_TRANSLATE_NOOP("AppearanceControl", "System");
    }
    return "Dark";
}

AppAppearance appAppearanceFromStoredValue(const std::optional<std::string>& stored) noexcept {
    // An empty optional compares unequal to text, so a missing value falls through to dark.
    if (stored == "light") return AppAppearance::light;
    if (stored == "system") return AppAppearance::system;
    return AppAppearance::dark;
}

ColorScheme effectiveColorScheme(AppAppearance appearance, std::optional<SystemColorSchemePreference> system) noexcept {
    switch (appearance) {
    case AppAppearance::dark: return ColorScheme::dark;
    case AppAppearance::light: return ColorScheme::light;
    case AppAppearance::system:
        // An empty optional compares unequal here as well, so it gives light.
        return system == SystemColorSchemePreference::preferDark ? ColorScheme::dark : ColorScheme::light;
    }
    return ColorScheme::dark;
}

AppAppearance storedAppAppearance(const AppearancePreferences& preferences) {
    return appAppearanceFromStoredValue(preferences.string(AppearancePreferenceKeys::appearance));
}

namespace {

int hexDigit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes the sRGB transfer curve for one component. Negative components take the linear branch, so
// pow never gets a negative base.
double linearized(double c) noexcept { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

// Moves each component the fraction t of the way to end: 0.4 toward 1 with t 0.5 gives 0.7. The
// colour's own alpha is dropped.
SrgbColor mixed(const SrgbColor& color, double end, double t) noexcept {
    return {color.red + (end - color.red) * t, color.green + (end - color.green) * t,
            color.blue + (end - color.blue) * t, 1};
}

int componentByte(double c) noexcept {
    const double scaled = std::round(c * 255.0);  // std::round rounds halves away from zero
    // The clamp comes before the cast because converting a double outside the range of int is
    // undefined. 1.4 scales to 357 and ends as 255.
    return static_cast<int>(std::clamp(scaled, 0.0, 255.0));
}

}  // namespace

std::optional<SrgbColor> AccentColor::fromHex(std::string_view text) noexcept {
    if (text.size() != 6) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        const int digit = hexDigit(c);
        if (digit < 0) return std::nullopt;
        // Six digits reach at most 0xFFFFFF, so the value cannot overflow. "7D6EF5" has 0x7D, or
        // 125, as its top byte, giving red 125/255, about 0.49.
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return SrgbColor{static_cast<double>((value >> 16) & 0xFF) / 255.0, static_cast<double>((value >> 8) & 0xFF) / 255.0,
                     static_cast<double>(value & 0xFF) / 255.0, 1};
}

std::optional<std::string> AccentColor::hexString(const SrgbColor& color) {
    if (!std::isfinite(color.red) || !std::isfinite(color.green) || !std::isfinite(color.blue)) return std::nullopt;
    char text[8];
    std::snprintf(text, sizeof text, "%02X%02X%02X", componentByte(color.red), componentByte(color.green),
                  componentByte(color.blue));
    return std::string(text, 6);
}

double AccentColor::relativeLuminance(double red, double green, double blue) noexcept {
    return 0.2126 * linearized(red) + 0.7152 * linearized(green) + 0.0722 * linearized(blue);
}

SrgbColor AccentColor::readableAccent(const SrgbColor& color, ColorScheme scheme) noexcept {
    const bool dark = scheme == ColorScheme::dark;
    // A NaN has to be caught here: its luminance would fail both comparisons below, and the
    // negation would then return it as already readable.
    if (!std::isfinite(color.red) || !std::isfinite(color.green) || !std::isfinite(color.blue)) {
        return dark ? SrgbColor{1, 1, 1, 1} : SrgbColor{0, 0, 0, 1};
    }
    const double target = dark ? darkSchemeTargetLuminance : lightSchemeTargetLuminance;
    const double luminance = relativeLuminance(color.red, color.green, color.blue);
    if (dark ? !(luminance < target) : !(luminance > target)) return color;

    const double end = dark ? 1.0 : 0.0;
    // For components within 0 to 1, low is a mix that misses the target and high one that meets
    // it: t 0 has just failed the check, and t 1 is pure white or black. Each round halves the
    // gap, so 14 rounds leave 1/16384, far finer than one byte step of 1/255.
    double low = 0;
    double high = 1;
    for (int round = 0; round < bisectionRounds; ++round) {
        const double mid = (low + high) * 0.5;
        const SrgbColor candidate = mixed(color, end, mid);
        const double reached = relativeLuminance(candidate.red, candidate.green, candidate.blue);
        if (dark ? reached >= target : reached <= target) {
            high = mid;
        } else {
            low = mid;
        }
    }
    // Of the two bounds, high is the one that meets the target; low would fall just short.
    return mixed(color, end, high);
}

std::string AccentColor::storedAccentHex(AppearancePreferences& preferences) {
    // Text that does not parse counts as absent, so a malformed current accent is replaced by a
    // valid legacy one. Valid text is returned in its stored letter case.
    if (const auto current = preferences.string(AppearancePreferenceKeys::accent); current && fromHex(*current)) {
        return *current;
    }
    if (const auto legacy = preferences.string(AppearancePreferenceKeys::legacyAccent); legacy && fromHex(*legacy)) {
        preferences.setString(AppearancePreferenceKeys::accent, *legacy);
        return *legacy;
    }
    return std::string(defaultHex);
}

SrgbColor AccentColor::storedAccent(AppearancePreferences& preferences) {
    // The text has already parsed or is the default constant, so value_or is only a backstop. The
    // preferences are not const because reading may copy the legacy accent.
    return fromHex(storedAccentHex(preferences)).value_or(defaultAccent());
}

}  // namespace hushwarden
