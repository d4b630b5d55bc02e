/*
 * Checks the appearance and accent rules against an in-memory preference store that counts its
 * writes. Two tables drive parameterized tests, one for readable variants and one for the accent
 * text that is accepted. Mixed colours are compared as hex text, which pins the rounded bytes and
 * not the exact floating-point result. Colours that must come back untouched are compared exactly.
 */
#include "app/services/AppAppearance.h"

#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "tests/testkit/Bytes.h"

namespace hushwarden {
namespace {

// Tests fill values directly, which leaves writes alone, so the counter shows only what the code
// under test stored through setString.
class MapPreferences final : public AppearancePreferences {
public:
    std::optional<std::string> string(std::string_view key) const override {
        const auto it = values.find(std::string(key));
        // An absent key gives nothing, which differs from a key stored with empty text.
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    void setString(std::string_view key, std::string_view value) override {
        values[std::string(key)] = std::string(value);
        ++writes;
    }
    std::map<std::string, std::string> values;
    int writes = 0;
};

// One row: an accent as hex digits, the scheme, and the hex digits expected after adaptation.
struct AccentCase {
    const char* label;
    const char* accent;
    ColorScheme scheme;
    const char* readable;
};

class ReadableAccent : public ::testing::TestWithParam<AccentCase> {};

TEST_P(ReadableAccent, ReachesTheSchemeTargetByBisection) {
    const AccentCase& c = GetParam();
    const std::optional<SrgbColor> color = AccentColor::fromHex(c.accent);
    // ASSERT ends the test on a row that does not parse, because the next line dereferences the
    // optional.
    ASSERT_TRUE(color);
    EXPECT_EQ(AccentColor::hexString(AccentColor::readableAccent(*color, c.scheme)), c.readable);
}

// The default accent has luminance 0.221, so it is lifted toward 0.46 in dark and lowered toward
// 0.18 in light. For a grey the luminance is simply the linearized component: 0.18 is met near
// 0.461, which times 255 is about 117.6 and rounds to 118, or 0x76. In the same way 0.46 is met
// near 0.708, giving 181, or 0xB5.
INSTANTIATE_TEST_SUITE_P(
    Accents, ReadableAccent,
    ::testing::Values(AccentCase{"DefaultInDark", "7D6EF5", ColorScheme::dark, "B4ACF9"},
                    AccentCase{"DefaultInLight", "7D6EF5", ColorScheme::light, "7264DF"},
                    AccentCase{"WhiteStaysInDark", "FFFFFF", ColorScheme::dark, "FFFFFF"},
                    AccentCase{"WhiteDarkensInLight", "FFFFFF", ColorScheme::light, "767676"},
                    AccentCase{"BlackLightensInDark", "000000", ColorScheme::dark, "B5B5B5"},
                    AccentCase{"BlackStaysInLight", "000000", ColorScheme::light, "000000"},
                    AccentCase{"LowerCaseIsTheSameColour", "7d6ef5", ColorScheme::dark, "B4ACF9"}),
    testing::byLabel);

TEST(ReadableAccent, AColourAlreadyPastTheTargetComesBackUnchanged) {
    // A grey just above the dark scheme's target: nothing to lift, and its own opacity stays.
    const SrgbColor grey{0.72, 0.72, 0.72, 0.5};
    // The luminance of 0.72 grey is about 0.477, against a target of 0.46.
    const double luminance = AccentColor::relativeLuminance(0.72, 0.72, 0.72);
    const SrgbColor atTarget = AccentColor::readableAccent(grey, ColorScheme::dark);
    EXPECT_GE(luminance, AccentColor::darkSchemeTargetLuminance);
    // Exact equality holds because the early return does no arithmetic on the colour.
    EXPECT_EQ(atTarget, grey);
    // A mixed result is opaque whatever the colour's own opacity was.
    EXPECT_EQ(AccentColor::readableAccent({0, 0, 0, 0.3}, ColorScheme::dark).alpha, 1);
}

TEST(AccentColor, DefaultLuminanceIsAboutPointTwoTwoOne) {
    const SrgbColor accent = *AccentColor::fromHex(AccentColor::defaultHex);
    EXPECT_NEAR(AccentColor::relativeLuminance(accent.red, accent.green, accent.blue), 0.221, 0.001);
    // The rounded constants must still print as the default text: 0.49, 0.43 and 0.96 times 255
    // are 124.95, 109.65 and 244.8, which round to 125, 110 and 245.
    EXPECT_EQ(AccentColor::hexString(AccentColor::defaultAccent()), "7D6EF5");
}

struct HexCase {
    const char* label;
    const char* text;
    bool valid;
};

class AccentText : public ::testing::TestWithParam<HexCase> {};

TEST_P(AccentText, IsExactlySixHexadecimalDigits) {
    EXPECT_EQ(AccentColor::fromHex(GetParam().text).has_value(), GetParam().valid);
}

// NonHex, Sign, Prefix and Space are six characters long, so they pass the length check and test
// the digit check. Hash, Five, Seven and Empty fail on length alone.
INSTANTIATE_TEST_SUITE_P(Texts, AccentText,
                         ::testing::Values(HexCase{"Upper", "7D6EF5", true}, HexCase{"Lower", "7d6ef5", true},
                                         HexCase{"Hash", "#7D6EF5", false}, HexCase{"Five", "7D6EF", false},
                                         HexCase{"Seven", "7D6EF50", false}, HexCase{"NonHex", "7D6EG5", false},
                                         HexCase{"Sign", "+7D6EF", false}, HexCase{"Prefix", "0x7D6E", false},
                                         HexCase{"Space", " 7D6EF", false}, HexCase{"Empty", "", false}),
                         testing::byLabel);

TEST(AccentColor, HexStringClampsExtendedRangeAndRoundsHalvesAway) {
    // The scaled values are 357, -51 and 127.5, which become 255, 0 and 128.
    EXPECT_EQ(AccentColor::hexString({1.4, -0.2, 0.5, 1}), "FF0080");
    // This scales back to one half, which becomes 1; rounding halves to even would give 0.
    EXPECT_EQ(AccentColor::hexString({0.5 / 255.0, 0, 0, 1}), "010000");
    EXPECT_FALSE(AccentColor::hexString({std::nan(""), 0, 0, 1}));
}

TEST(AccentColor, StoredAccentFallsBackToTheOlderKeyAndCopiesIt) {
    MapPreferences preferences;
    // The "#" makes the current accent invalid, so the older key is used and its text replaces
    // this one, while the older entry stays.
    preferences.values["appearance.accent"] = "#123456";
    preferences.values["development.appearance.accent"] = "a1b2c3";
    EXPECT_EQ(AccentColor::storedAccentHex(preferences), "a1b2c3");
    EXPECT_EQ(preferences.values["appearance.accent"], "a1b2c3");
    EXPECT_EQ(preferences.values["development.appearance.accent"], "a1b2c3");

    MapPreferences empty;
    // Six characters but not hex digits, so neither key is usable and the default must come back
    // without a write.
    empty.values["development.appearance.accent"] = "nothex";
    EXPECT_EQ(AccentColor::storedAccentHex(empty), "7D6EF5");
    EXPECT_EQ(empty.writes, 0);
    // Compared with the parsed text and not with defaultAccent(), whose 0.49 is not exactly
    // 125/255.
    EXPECT_EQ(AccentColor::storedAccent(empty), *AccentColor::fromHex("7D6EF5"));
}

TEST(AppAppearance, StoredPreferenceAndSchemes) {
    EXPECT_EQ(appAppearanceFromStoredValue("light"), AppAppearance::light);
    EXPECT_EQ(appAppearanceFromStoredValue("system"), AppAppearance::system);
    // "Dark" gives dark only through the fallback, as "Light" on the next line shows.
    EXPECT_EQ(appAppearanceFromStoredValue("Dark"), AppAppearance::dark);
    EXPECT_EQ(appAppearanceFromStoredValue("Light"), AppAppearance::dark);
    EXPECT_EQ(appAppearanceFromStoredValue(std::nullopt), AppAppearance::dark);
    // Ties rawValue to the parser: text written for an appearance must read back as the same one.
    for (AppAppearance appearance : allAppAppearances) {
        EXPECT_EQ(appAppearanceFromStoredValue(std::string(rawValue(appearance))), appearance);
    }
    EXPECT_EQ(effectiveColorScheme(AppAppearance::system, SystemColorSchemePreference::preferDark), ColorScheme::dark);
    EXPECT_EQ(effectiveColorScheme(AppAppearance::system, SystemColorSchemePreference::noPreference),
              ColorScheme::light);
    EXPECT_EQ(effectiveColorScheme(AppAppearance::system, std::nullopt), ColorScheme::light);
    EXPECT_EQ(effectiveColorScheme(AppAppearance::light, SystemColorSchemePreference::preferDark), ColorScheme::light);
}

}  // namespace
}  // namespace hushwarden
