#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace hushwarden {

// The appearance the user chose for the whole application. The order of the cases is the
// order of the settings control.
enum class AppAppearance { dark, light, system };

inline constexpr std::array<AppAppearance, 3> allAppAppearances{AppAppearance::dark, AppAppearance::light,
                                                               AppAppearance::system};

std::string_view rawValue(AppAppearance appearance) noexcept;
std::string_view title(AppAppearance appearance) noexcept;
// The stored preference: "light" and "system" name their case; anything else, other
// letter case included, and no value at all give dark.
AppAppearance appAppearanceFromStoredValue(const std::optional<std::string>& stored) noexcept;

// The scheme pages are drawn in: the appearance resolved against the desktop's setting.
enum class ColorScheme { dark, light };

// The desktop's own preference, as the settings portal reports it in
// org.freedesktop.appearance color-scheme: 0 no preference, 1 dark, 2 light.
enum class SystemColorSchemePreference { noPreference, preferDark, preferLight };

// Dark and light are fixed; system follows the desktop, and a desktop that states no
// preference (or cannot be asked) reads as light, the portal's documented default.
ColorScheme effectiveColorScheme(AppAppearance appearance, std::optional<SystemColorSchemePreference> system) noexcept;

// The preference keys of this area.
namespace AppearancePreferenceKeys {
inline constexpr std::string_view appearance = "appearance.preference";
inline constexpr std::string_view accent = "appearance.accent";
inline constexpr std::string_view legacyAccent = "development.appearance.accent";
}  // namespace AppearancePreferenceKeys

// The few string preferences the appearance reads and writes; the application backs it
// with its preference file, tests with a map.
class AppearancePreferences {
public:
    virtual ~AppearancePreferences() = default;
    [[nodiscard]] virtual std::optional<std::string> string(std::string_view key) const = 0;
    virtual void setString(std::string_view key, std::string_view value) = 0;
};

AppAppearance storedAppAppearance(const AppearancePreferences& preferences);

// A colour as sRGB components. Components may lie outside 0 to 1 for a colour of an
// extended range; alpha is the opacity.
struct SrgbColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    friend bool operator==(const SrgbColor&, const SrgbColor&) = default;
};

// The accent colour: six hexadecimal digits, red, green, blue.
class AccentColor final {
public:
    AccentColor() = delete;

    static constexpr std::string_view defaultHex = "7D6EF5";
    static constexpr double darkSchemeTargetLuminance = 0.46;
    static constexpr double lightSchemeTargetLuminance = 0.18;
    static constexpr int bisectionRounds = 14;

    // Red 0.49, green 0.43, blue 0.96: what "7D6EF5" rounds to.
    static SrgbColor defaultAccent() noexcept { return {0.49, 0.43, 0.96, 1}; }

    // Exactly six hexadecimal digits of either letter case; nothing for any other text
    // (a "#", a sign, a "0x", white space, five or seven characters).
    static std::optional<SrgbColor> fromHex(std::string_view text) noexcept;
    // The six upper-case digits of a colour; each component times 255, rounded half away
    // from zero and clamped to 0..255. Nothing for a component that is not finite.
    static std::optional<std::string> hexString(const SrgbColor& color);

    // The WCAG relative luminance of sRGB components.
    static double relativeLuminance(double red, double green, double blue) noexcept;
    // The variant drawn as text or symbol on the scheme's background: mixed toward white
    // (dark scheme) or black (light scheme) just far enough to reach the scheme's target
    // luminance, found by bisection; a colour already past the target comes back as it is.
    // The result is opaque.
    static SrgbColor readableAccent(const SrgbColor& color, ColorScheme scheme) noexcept;

    // The accent text to use: "appearance.accent" when valid; else a valid
    // "development.appearance.accent", which is then copied into "appearance.accent";
    // else the default, with nothing written.
    static std::string storedAccentHex(AppearancePreferences& preferences);
    static SrgbColor storedAccent(AppearancePreferences& preferences);
};

}  // namespace hushwarden
