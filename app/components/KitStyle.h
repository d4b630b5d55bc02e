#pragma once

#include <functional>

#include <QIcon>
#include <QPalette>
#include <QProxyStyle>

#include "app/components/KitEnvironment.h"

namespace hushwarden::kit {

// The application palette of an environment: the kit's window, control and text colours, the
// accent as the highlight and the readable accent for links. Stock widgets read their colours
// from it; the kit's own controls read the same values from SystemColors.
QPalette kitPalette(const KitEnvironment& env);

// The kit's look for the stock widgets the pages and dialogs still use (push buttons of
// message boxes, line edits, check boxes, combo boxes, menus, list headers, scroll bars, tool
// tips, the standard message icons). It draws over Fusion, whose geometry it keeps except
// where the kit differs, and takes its colours from the palette and, for the accent and the
// scheme, from the kit environment of the widget being drawn.
class KitStyle final : public QProxyStyle {
    Q_OBJECT
public:
    KitStyle();

    void polish(QWidget* widget) override;
    void unpolish(QWidget* widget) override;
    using QProxyStyle::polish;
    using QProxyStyle::unpolish;
    [[nodiscard]] QPalette standardPalette() const override;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override;
    [[nodiscard]] QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                                       const QWidget* widget) const override;
    [[nodiscard]] QRect subElementRect(SubElement element, const QStyleOption* option,
                                       const QWidget* widget) const override;
    [[nodiscard]] int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override;
    [[nodiscard]] QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                         const QWidget* widget) const override;
    [[nodiscard]] int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                                QStyleHintReturn* returnData) const override;
    [[nodiscard]] QIcon standardIcon(StandardPixmap pixmap, const QStyleOption* option,
                                     const QWidget* widget) const override;
};

// An icon whose picture `resolve` gives the first time it is drawn or measured, and never
// before; copies share that one picture.
QIcon deferredIcon(std::function<QIcon()> resolve);

// Installs the kit's style on the application once (later calls keep it) and applies the
// environment's palette, tool-tip palette and kit environment, so that windows open now and
// later follow it. Needs a QApplication.
void applyKitAppearance(const KitEnvironment& env);
// Takes the desktop's wish for reduced motion into the application-wide environment, keeping
// the rest of it, and into Qt's own widget effects (menus, lists and tool tips that slide or
// fade), so the kit's controls and the stock widgets change together.
void applyKitReduceMotion(bool reduceMotion);
// Whether the application draws with the kit's style.
[[nodiscard]] bool kitStyleInstalled();

}  // namespace hushwarden::kit
