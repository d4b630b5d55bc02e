// The kit's rules that need no widget: colour mixing, shapes, motion and the colour tables of
// every control by state.
#include <gtest/gtest.h>

#include <QPainter>
#include <cmath>

#include "app/components/ActionButton.h"
#include "app/components/GlassSegmentedControl.h"
#include "app/components/KitShapes.h"
#include "app/components/NavigationTabs.h"
#include "app/components/Panels.h"
#include "app/components/StyledInput.h"
#include "app/components/StyledToggle.h"
#include "app/components/Surfaces.h"
#include "app/components/testing/KitHeadless.h"

namespace hushwarden::kit {
namespace {

constexpr double kTolerance = 0.004;

KitEnvironment environment(Scheme scheme, bool reduceTransparency = false, bool reduceMotion = false) {
    KitEnvironment env;
    env.scheme = scheme;
    env.reduceTransparency = reduceTransparency;
    env.reduceMotion = reduceMotion;
    return env;
}

void expectColour(const QColor& actual, const QColor& expected, double alpha, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(actual.isValid());
    EXPECT_NEAR(actual.redF(), expected.redF(), kTolerance);
    EXPECT_NEAR(actual.greenF(), expected.greenF(), kTolerance);
    EXPECT_NEAR(actual.blueF(), expected.blueF(), kTolerance);
    EXPECT_NEAR(actual.alphaF(), alpha, kTolerance);
}

TEST(KitColour, MixEndsAtItsTwoColoursAndMovesEvenlyInLightness) {
    const QColor accent = KitEnvironment::defaultAccent();
    expectColour(mix(accent, black(), 0), accent, 1, "f = 0");
    expectColour(mix(accent, white(), 1), white(), 1, "f = 1");
    // Perceptual: halfway from black to white is OKLab lightness 0.5, sRGB about 0.389, not 0.5.
    EXPECT_NEAR(mix(black(), white(), 0.5).redF(), 0.389, 0.01);
    double previous = 1;
    for (double f = 0.1; f <= 1.0; f += 0.1) {
        const double lightness = mix(accent, black(), f).lightnessF();
        EXPECT_LT(lightness, previous);
        previous = lightness;
    }
    EXPECT_NEAR(mix(at(accent, 0.2), at(accent, 0.6), 0.5).alphaF(), 0.4, kTolerance);
}

TEST(KitColour, DefaultAccentIs7D6EF5) { EXPECT_EQ(KitEnvironment::defaultAccent().name(), "#7d6ef5"); }

TEST(KitShapes, ContinuousCornersCutDeeperThanCircularOnesAndFallBackWhenTooLarge) {
    const QRectF bounds(0, 0, 100, 32);
    const QPainterPath continuous = continuousRoundedRect(bounds, 9);
    EXPECT_TRUE(continuous.contains(QPointF(50, 16)));
    EXPECT_FALSE(continuous.contains(QPointF(1, 1)));
    EXPECT_TRUE(continuous.contains(QPointF(50, 0.5)));
    // The continuous curve leaves the straight edge about 1.53 radii from the corner, where a
    // circular arc would leave it at one radius.
    EXPECT_NEAR(continuous.elementAt(0).x, 9 * 1.52866483, 1e-6);
    // A radius whose curve does not fit the side falls back to the circular arc.
    EXPECT_EQ(continuousRoundedRect(QRectF(0, 0, 40, 20), 10).boundingRect(), QRectF(0, 0, 40, 20));
    const QPainterPath uneven = continuousRoundedRect(QRectF(0, 0, 200, 120), 22, 22, 14, 14);
    EXPECT_FALSE(uneven.contains(QPointF(4, 4)));
    EXPECT_TRUE(uneven.contains(QPointF(4, 116 - 14)));
}

TEST(KitMotion, SpringsSettleAndReduceMotionGivesShortEaseOuts) {
    const Spring spring{0.3, 0.78};
    EXPECT_EQ(spring.progress(0), 0);
    EXPECT_NEAR(spring.progress(spring.settleDuration()), 1, 0.002);
    double peak = 0;
    for (double t = 0; t < spring.settleDuration(); t += 0.005) peak = std::max(peak, spring.progress(t));
    EXPECT_GT(peak, 1.0);   // a damping below 1 overshoots a little
    EXPECT_LT(peak, 1.03);
    EXPECT_EQ(Motion::easeOut(0.14).progress(0.14), 1);
    EXPECT_GT(Motion::easeOut(0.14).progress(0.07), 0.5);  // ease-out: most of the way by half time
    // ease-in-out: slow at both ends, halfway at half time
    EXPECT_LT(Motion::easeInOut(0.18).progress(0.03), Motion::easeOut(0.18).progress(0.03) / 2);
    EXPECT_NEAR(Motion::easeInOut(0.18).progress(0.09), 0.5, 0.01);
    EXPECT_EQ(Motion::easeInOut(0.18).progress(0.18), 1);
    EXPECT_EQ(Motion::easeInOut(0.18).totalDuration(), 0.18);

    const KitEnvironment calm = environment(Scheme::light, false, true);
    const KitEnvironment normal = environment(Scheme::light);
    EXPECT_EQ(styledToggleMotion(calm), Motion::easeOut(0.14));
    EXPECT_EQ(styledToggleMotion(normal), Motion::springy(0.3, 0.78));
    EXPECT_EQ(segmentSelectionMotion(calm), Motion::easeOut(0.16));
    EXPECT_EQ(segmentSelectionMotion(normal), Motion::springy(0.36, 0.78));
    EXPECT_EQ(ActionButtonStyle::hoverMotion(calm), Motion::immediate());
    EXPECT_EQ(ActionButtonStyle::pressMotion(normal), Motion::easeOut(0.12));
    EXPECT_EQ(selectionMotion(true), Motion::easeOut(0.16));
    EXPECT_EQ(selectionMotion(false), Motion::springy(0.38, 0.78));
}

struct ButtonCase {
    const char* label;
    ActionButtonStyle::Role role;
    Scheme scheme;
    bool enabled, hovering, pressed, reduceTransparency, reduceMotion;
    double fillFirst, fillSecond;  // opacities of the fill stops (unused with reduce transparency)
    double borderFirst, borderSecond;
    double hoverTint;  // 0: none
    double shadowAlpha, shadowRadius, shadowOffset;
    double scale, opacity;
};

class ActionButtonLooks : public ::testing::TestWithParam<ButtonCase> {};

TEST_P(ActionButtonLooks, FollowTheTables) {
    const ButtonCase& c = GetParam();
    const KitEnvironment env = environment(c.scheme, c.reduceTransparency, c.reduceMotion);
    const ActionButtonStyle style(c.role, false, ActionButtonStyle::Form::roundedRectangle);
    const ActionButtonLook look = style.look(env, c.enabled, c.hovering, c.pressed);
    EXPECT_EQ(look.opaqueBase, c.reduceTransparency);
    if (c.reduceTransparency) {
        expectColour(look.base, SystemColors::controlBackground(env), 1, "opaque base");
    } else {
        EXPECT_NEAR(look.base.alphaF(), kThinMaterialOpacity, kTolerance);
        EXPECT_NEAR(look.fill.first.alphaF(), c.fillFirst, kTolerance);
        EXPECT_NEAR(look.fill.second.alphaF(), c.fillSecond, kTolerance);
    }
    EXPECT_NEAR(look.border.first.alphaF(), c.borderFirst, kTolerance);
    EXPECT_NEAR(look.border.second.alphaF(), c.borderSecond, kTolerance);
    if (c.hoverTint == 0) {
        EXPECT_FALSE(look.hoverTint.isValid());
    } else {
        EXPECT_NEAR(look.hoverTint.alphaF(), c.hoverTint, kTolerance);
    }
    EXPECT_NEAR(look.shadow.color.alphaF(), c.shadowAlpha, kTolerance);
    EXPECT_EQ(look.shadow.radius, c.shadowRadius);
    EXPECT_EQ(look.shadow.offset, QPointF(0, c.shadowOffset));
    EXPECT_EQ(look.scale, c.scale);
    EXPECT_EQ(look.opacity, c.opacity);
    const QColor red = SystemColors::red(env);
    if (c.role == ActionButtonStyle::Role::destructive) expectColour(look.label, red, 1, "red label");
}

using R = ActionButtonStyle::Role;
INSTANTIATE_TEST_SUITE_P(
    Kit, ActionButtonLooks,
    ::testing::Values(
        ButtonCase{"SecondaryLightAtRest", R::secondary, Scheme::light, true, false, false, false, false, 0.34, 0.09,
                   0.72, 0.34, 0, 0.08, 4, 2, 1, 1},
        ButtonCase{"PrimaryDisabledHoveredKeepsRestingLook", R::primary, Scheme::light, false, true, false, false,
                   false, 0.44, 0.20, 0.72, 0.72, 0, 0.15, 7, 4, 1, 0.46},
        ButtonCase{"PrimaryDarkHovered", R::primary, Scheme::dark, true, true, false, false, false, 0.14, 0.30, 0.30,
                   0.82, 0.085, 0.28, 8, 4, 1, 1},
        ButtonCase{"PressedHoveredKeepsHoverColours", R::accented, Scheme::dark, true, true, true, false, false, 0.10,
                   0.21, 0.30, 0.64, 0.085, 0.28, 2, 1, 0.98, 1},
        ButtonCase{"PressedWithReduceMotionDoesNotShrink", R::accented, Scheme::light, true, true, true, false, true,
                   0.40, 0.15, 0.72, 0.64, 0.055, 0.14, 2, 1, 1, 1},
        ButtonCase{"DestructiveReduceTransparencyDarkHovered", R::destructive, Scheme::dark, true, true, false, true,
                   false, 0, 0, 0.30, 0.68, 0.09, 0.24, 8, 4, 1, 1},
        ButtonCase{"DestructiveReduceTransparencyLightHovered", R::destructive, Scheme::light, true, true, false, true,
                   false, 0, 0, 0.72, 0.48, 0.055, 0.13, 8, 4, 1, 1},
        ButtonCase{"AccentedLightAtRest", R::accented, Scheme::light, true, false, false, false, false, 0.40, 0.15,
                   0.72, 0.52, 0, 0.10, 4, 2, 1, 1}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

TEST(ActionButtonStyleTest, SizesByCompactness) {
    const ActionButtonStyle regular(R::primary, false, ActionButtonStyle::Form::roundedRectangle);
    const ActionButtonStyle compact(R::primary, true, ActionButtonStyle::Form::pill);
    EXPECT_EQ(regular.horizontalPadding(), 14);
    EXPECT_EQ(regular.minimumHeight(), 32);
    EXPECT_EQ(regular.cornerRadius(), 9);
    EXPECT_EQ(compact.horizontalPadding(), 11);
    EXPECT_EQ(compact.minimumHeight(), 28);
    EXPECT_EQ(compact.cornerRadius(), 8);
}

struct ToggleCase {
    const char* label;
    Scheme scheme;
    bool on, reduceTransparency;
    double fillAlpha;  // 1 with an opaque control background
    bool opaqueOffTrack;
    double outlineAlpha;
    bool material;
};

class ToggleLooks : public ::testing::TestWithParam<ToggleCase> {};

TEST_P(ToggleLooks, FollowTheTrackTable) {
    const ToggleCase& c = GetParam();
    const KitEnvironment env = environment(c.scheme, c.reduceTransparency);
    const StyledToggleLook look = styledToggleLook(env, c.on, true);
    EXPECT_NEAR(look.trackFill.alphaF(), c.fillAlpha, kTolerance);
    if (c.opaqueOffTrack) expectColour(look.trackFill, SystemColors::controlBackground(env), 1, "off track");
    EXPECT_NEAR(look.trackOutline.alphaF(), c.outlineAlpha, kTolerance);
    EXPECT_EQ(look.trackMaterial.isValid(), c.material);
    EXPECT_NEAR(look.switchShadow.color.alphaF(), c.on ? 0.22 : 0.0, kTolerance);
    EXPECT_NEAR(look.knobFill.first.alphaF(), c.scheme == Scheme::dark ? 0.94 : 1.0, kTolerance);
    EXPECT_NEAR(look.knobOutline.alphaF(), c.scheme == Scheme::dark ? 0.28 : 0.12, kTolerance);
    EXPECT_EQ(styledToggleLook(env, c.on, false).opacity, kDisabledOpacity);
}

INSTANTIATE_TEST_SUITE_P(Kit, ToggleLooks,
                         ::testing::Values(ToggleCase{"DarkOff", Scheme::dark, false, false, 0.10, false, 0.24, true},
                                         ToggleCase{"LightOn", Scheme::light, true, false, 0.48, false, 0.58, true},
                                         ToggleCase{"DarkOn", Scheme::dark, true, false, 0.58, false, 0.78, true},
                                         ToggleCase{"ReducedOff", Scheme::light, false, true, 1, true, 0.16, false},
                                         ToggleCase{"ReducedOnDark", Scheme::dark, true, true, 0.72, false, 0.78, false}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

TEST(NavigationTabLooks, FollowTheSummaryTable) {
    const KitEnvironment env = environment(Scheme::light);
    using B = NavigationTabLook::Background;
    struct Row {
        bool selected, enabled, hovering;
        QFont::Weight weight;
        bool primary;
        B background;
        double opacity;
    };
    const Row rows[] = {
        {true, true, true, QFont::DemiBold, true, B::selectedPill, 1},
        {false, true, true, QFont::Medium, true, B::hoverPill, 1},
        {false, true, false, QFont::Normal, false, B::none, 1},
        {true, false, false, QFont::DemiBold, true, B::selectedPill, 0.46},
        {false, false, false, QFont::Normal, false, B::none, 0.46},
        // Disabled under the pointer: the label keeps its hover look, the pill goes.
        {false, false, true, QFont::Medium, true, B::none, 0.46},
    };
    for (const Row& row : rows) {
        const NavigationTabLook look = navigationTabLook(env, row.selected, row.enabled, row.hovering, false);
        EXPECT_EQ(look.weight, row.weight);
        EXPECT_EQ(look.label, row.primary ? SystemColors::primaryText(env) : SystemColors::secondaryText(env));
        EXPECT_EQ(look.background, row.background);
        EXPECT_EQ(look.opacity, row.opacity);
    }
    EXPECT_EQ(navigationTabLook(env, true, true, false, true).scale, 0.985);
    EXPECT_EQ(navigationTabLook(environment(Scheme::light, false, true), true, true, false, true).scale, 1);
    EXPECT_NEAR(hoverPillLook(env).fill.alphaF(), 0.045, kTolerance);
    EXPECT_NEAR(hoverPillLook(env).outline.alphaF(), 0.28, kTolerance);
    EXPECT_NEAR(hoverPillLook(environment(Scheme::dark)).fill.alphaF(), 0.065, kTolerance);
    EXPECT_NEAR(selectedPillLook(environment(Scheme::dark)).shadow.color.alphaF(), 0.28, kTolerance);
}

TEST(SegmentLooks, FollowTheStateTableAndReduceTransparency) {
    const KitEnvironment env = environment(Scheme::dark);
    using B = SegmentLook::Background;
    EXPECT_EQ(segmentLook(env, true, true, false, false).background, B::indicator);
    EXPECT_EQ(segmentLook(env, false, true, true, false).background, B::hoverHighlight);
    EXPECT_EQ(segmentLook(env, false, false, true, false).background, B::none);
    EXPECT_EQ(segmentLook(env, false, false, true, false).weight, QFont::Normal);
    EXPECT_EQ(segmentLook(env, true, false, false, false).opacity, 0.5);
    EXPECT_EQ(segmentLook(env, true, false, false, false).weight, QFont::DemiBold);
    EXPECT_EQ(segmentLook(env, false, true, false, true).scale, 0.98);

    const KitEnvironment reduced = environment(Scheme::light, true);
    expectColour(segmentIndicatorLook(reduced).base, SystemColors::controlBackground(reduced), 1, "indicator");
    expectColour(segmentTrackLook(reduced).base, SystemColors::controlBackground(reduced), 1, "track");
    EXPECT_NEAR(segmentIndicatorLook(reduced).outline.first.alphaF(), 0.82, kTolerance);
    EXPECT_NEAR(segmentTrackLook(reduced).shadow.color.alphaF(), 0.08, kTolerance);
    EXPECT_NEAR(segmentHoverLook(reduced).base.alphaF(), 0.035, kTolerance);
    EXPECT_NEAR(segmentMetrics(SegmentedControlSize::compact).smallestTextScale, 0.82, 1e-9);
    EXPECT_NEAR(segmentMetrics(SegmentedControlSize::wide).smallestTextScale, 0.85, 1e-9);
}

TEST(InputLooks, FocusedBorderIsTheSameInBothSchemes) {
    const StyledInputLook light = styledInputLook(environment(Scheme::light), false);
    EXPECT_NEAR(light.border.first.alphaF(), 0.56, kTolerance);
    EXPECT_NEAR(light.border.second.alphaF(), 0.18, kTolerance);
    EXPECT_EQ(light.glow.radius, 0);
    const StyledInputLook focusedLight = styledInputLook(environment(Scheme::light), true);
    const StyledInputLook focusedDark = styledInputLook(environment(Scheme::dark), true);
    EXPECT_EQ(focusedLight.border, focusedDark.border);
    EXPECT_EQ(focusedLight.glow, (Shadow{at(KitEnvironment::defaultAccent(), 0.22), 14, {0, 0}}));
}

TEST(StatusSurfaceLooks, AdaptToReducedTransparencyAndIncreasedContrast) {
    const QColor green(40, 180, 90);
    KitEnvironment env = environment(Scheme::light);
    AdaptiveStatusLook look = adaptiveStatusSurfaceLook(env, green, 0.07);
    EXPECT_NEAR(look.fill.alphaF(), 0.07, kTolerance);
    EXPECT_FALSE(look.outline.isValid());
    EXPECT_EQ(adaptiveStatusForeground(env, green), green);

    env.reduceTransparency = true;
    look = adaptiveStatusSurfaceLook(env, green, 0.07);
    expectColour(look.fill, SystemColors::controlBackground(env), 1, "opaque plate");
    expectColour(look.outline, green, 1, "solid outline ignores the opacity");
    EXPECT_EQ(look.outlineWidth, 1);
    EXPECT_EQ(adaptiveStatusForeground(env, green), SystemColors::primaryText(env));

    env.reduceTransparency = false;
    env.increasedContrast = true;
    EXPECT_EQ(adaptiveStatusSurfaceLook(env, green, 0.07).outlineWidth, 2);
}

TEST(SurfaceLooks, ReduceTransparencyMakesEveryPlateOpaqueAndKeepsOutlinesAndShadows) {
    for (const Scheme scheme : {Scheme::light, Scheme::dark}) {
        const KitEnvironment env = environment(scheme, true);
        const GlassListLook list = glassListLook(env);
        EXPECT_TRUE(list.opaqueBase);
        EXPECT_EQ(list.base.alpha(), 255);
        EXPECT_NEAR(list.shadow.color.alphaF(), scheme == Scheme::dark ? 0.24 : 0.10, kTolerance);
        const SelectionSurfaceLook selection = selectionSurfaceLook(env);
        EXPECT_FALSE(selection.material.isValid());
        EXPECT_NEAR(selection.fill.alphaF(), 0.28, kTolerance);
        EXPECT_NEAR(selection.shadow.color.alphaF(), scheme == Scheme::dark ? 0.13 : 0.07, kTolerance);
        const ModalScaffoldLook scaffold = modalScaffoldLook(env);
        EXPECT_EQ(scaffold.band.alpha(), 255);
        EXPECT_EQ(scaffold.panelFill.alpha(), 255);
        EXPECT_FALSE(scaffold.bandTint.isValid());
        EXPECT_NEAR(scaffold.outline.second.alphaF(), 0.38, kTolerance);
    }
}

TEST(CanvasLooks, RadialLayersScaleWithTheLargerSideAndReduceTransparencyIsOneColour) {
    const QColor accent = KitEnvironment::defaultAccent();
    const CanvasLook look = canvasLook(environment(Scheme::dark), accent, QRectF(0, 0, 900, 600));
    EXPECT_EQ(look.glow.centre, QPointF(900, 0));
    EXPECT_NEAR(look.glow.endRadius, 621, 1e-9);
    EXPECT_NEAR(look.glow.startRadius, 18, 1e-9);
    EXPECT_EQ(look.shade.centre, QPointF(0, 600));
    EXPECT_NEAR(look.shade.endRadius, 558, 1e-9);
    EXPECT_NEAR(look.wash.alphaF(), 0.32, kTolerance);
    EXPECT_NEAR(canvasLook(environment(Scheme::light), accent, QRectF(0, 0, 300, 300)).glow.endRadius, 207, 1e-9);

    const CanvasLook darkReduced = canvasLook(environment(Scheme::dark, true), accent, QRectF(0, 0, 900, 600));
    EXPECT_TRUE(darkReduced.opaque);
    EXPECT_EQ(darkReduced.solid, mix(accent, black(), 0.90));
    EXPECT_EQ(canvasLook(environment(Scheme::light, true), accent, QRectF(0, 0, 9, 6)).solid, mix(accent, white(), 0.82));
}

TEST(StatePresentationLooks, ToneColours) {
    KitEnvironment env = environment(Scheme::dark);
    env.readableAccent = QColor(0xB4, 0xAC, 0xF9);
    EXPECT_EQ(statePresentationToneColor(StatePresentationTone::accent, env), QColor(0xB4, 0xAC, 0xF9));
    EXPECT_EQ(statePresentationToneColor(StatePresentationTone::warning, env), SystemColors::orange(env));
    EXPECT_EQ(statePresentationToneColor(StatePresentationTone::neutral, env), SystemColors::secondaryText(env));
    env.readableAccent = QColor();
    EXPECT_EQ(statePresentationToneColor(StatePresentationTone::accent, env), env.accent);
}

TEST(BottomPanelLooks, SchemeSwapsTheTintAndTheDropShadowOnly) {
    const BottomSlideUpPanelLook dark = bottomSlideUpPanelLook(environment(Scheme::dark));
    const BottomSlideUpPanelLook light = bottomSlideUpPanelLook(environment(Scheme::light));
    EXPECT_EQ(dark.outline, light.outline);
    EXPECT_EQ(dark.glow, light.glow);
    EXPECT_NE(dark.tint, light.tint);
    EXPECT_NEAR(dark.drop.color.alphaF(), 0.42, kTolerance);
    EXPECT_NEAR(light.drop.color.alphaF(), 0.16, kTolerance);
}

TEST(ShadowCacheTest, AnUnchangedShadowIsBlurredOnce) {
    testing::headlessKitApplication();
    QImage image(120, 80, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    const QPainterPath shape = continuousRoundedRect(QRectF(20, 20, 60, 30), 9);
    const Shadow shadow{at(black(), 0.3), 7, {0, 4}};
    const std::size_t before = shadowBlurCountForTesting();
    paintShadow(painter, shape, shadow);
    paintShadow(painter, shape.translated(5, 5), shadow);  // the same shape elsewhere
    EXPECT_EQ(shadowBlurCountForTesting(), before + 1);
    paintShadow(painter, shape, Shadow{at(black(), 0.3), 8, {0, 4}});
    EXPECT_EQ(shadowBlurCountForTesting(), before + 2);
    painter.end();
    // Below the shape the shadow shows; inside the shape it is cut out.
    EXPECT_GT(qAlpha(image.pixel(50, 56)), 0);
    EXPECT_EQ(qAlpha(image.pixel(50, 35)), 0);
}

}  // namespace
}  // namespace hushwarden::kit
