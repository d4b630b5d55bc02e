#pragma once

#include <QLabel>
#include <QSpacerItem>
#include <QWidget>

#include "app/components/KitColor.h"
#include "app/components/KitLook.h"
#include "app/components/KitRoles.h"

namespace hushwarden::kit {

// A floating glass card for the bottom edge of a window. It only draws: showing, moving and
// dismissing it belong to whoever places it.
struct BottomSlideUpPanelLook {
    QColor material;
    Stops tint;
    Stops outline;
    Shadow glow;
    Shadow drop;
};
BottomSlideUpPanelLook bottomSlideUpPanelLook(const KitEnvironment& env);

class BottomSlideUpPanel final : public QWidget {
public:
    // The panel takes ownership of the content (which may be null: an empty panel is 44 x 36).
    explicit BottomSlideUpPanel(QWidget* content, QWidget* parent = nullptr);
    [[nodiscard]] QPainterPath shape() const;

    static constexpr int kHorizontalSpace = 22;
    static constexpr int kVerticalSpace = 18;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The common frame of sheets: a header band, the content, a footer band, hairline dividers,
// all on a rounded translucent panel over the accent canvas, clipped to the panel's corners.
struct ModalScaffoldLook {
    bool opaque = false;
    QColor band;          // control background, or the thin material
    QColor bandTint;      // invalid with reduce transparency
    QColor divider;
    QColor panelFill;     // window background, or the ultra-thin material
    Stops panelGradient;  // only without reduce transparency
    Stops outline;
    Shadow shadow;
};
ModalScaffoldLook modalScaffoldLook(const KitEnvironment& env);

class ModalScaffold final : public QWidget {
public:
    // The scaffold takes ownership of the three views; any may be null.
    ModalScaffold(QWidget* header, QWidget* content, QWidget* footer, QWidget* parent = nullptr);
    [[nodiscard]] QPainterPath shape() const;
    [[nodiscard]] QWidget* headerBand() const noexcept { return headerBand_; }
    [[nodiscard]] QWidget* footerBand() const noexcept { return footerBand_; }

    static constexpr qreal kCornerRadius = 18;

    // The layer that draws the panel's outline over the bands and the content.
    [[nodiscard]] QWidget* outline() const noexcept { return outline_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* headerBand_;
    QWidget* footerBand_;
    QWidget* outline_ = nullptr;
};

// The state of a page or section as one card: a tinted badge, a title, a description and actions.
// StatePresentationTone is in KitRoles.h, where the presenters reach it without widgets.
enum class StatePresentationStyle { standalone, inset };
QColor statePresentationToneColor(StatePresentationTone tone, const KitEnvironment& env);

class StatePresentation final : public QWidget {
public:
    // The card takes ownership of the description and the actions (either may be null).
    StatePresentation(const QString& title, const QString& systemImage, StatePresentationTone tone,
                      StatePresentationStyle style, QWidget* description, QWidget* actions, QWidget* parent = nullptr);

    [[nodiscard]] QWidget* badge() const noexcept { return badge_; }
    [[nodiscard]] QLabel* titleLabel() const noexcept { return title_; }

    static constexpr int kStandaloneMaximumWidth = 620;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void restyle();
    void placeActions();

    StatePresentationStyle style_;
    QWidget* badge_;
    QLabel* title_;
    QWidget* description_;
    // The actions sit in a frame wider than their place in the column, so the shadows of the
    // buttons at its edges are not cut off by the column.
    QWidget* actionsFrame_ = nullptr;
    QSpacerItem* actionsPlace_ = nullptr;
};

}  // namespace hushwarden::kit
