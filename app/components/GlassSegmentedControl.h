#pragma once

#include <QAbstractButton>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

#include "app/components/KitAccessibility.h"
#include "app/components/KitColor.h"
#include "app/components/KitLook.h"
#include "app/components/KitMotion.h"

namespace hushwarden::kit {

enum class SegmentedControlSize { compact, wide };
struct SegmentMetrics {
    int width;
    int height;
    double smallestTextScale;
};
SegmentMetrics segmentMetrics(SegmentedControlSize size);

struct SegmentLook {
    QFont::Weight weight = QFont::Normal;
    QColor label;
    enum class Background { none, indicator, hoverHighlight } background = Background::none;
    qreal scale = 1;
    qreal opacity = 1;
};
SegmentLook segmentLook(const KitEnvironment& env, bool selected, bool enabled, bool hovering, bool pressed);

struct SegmentIndicatorLook {
    QColor base;   // control background, or the thin material
    Stops fill;    // invalid stops with reduce transparency
    Stops outline;
    Shadow shadow;
};
SegmentIndicatorLook segmentIndicatorLook(const KitEnvironment& env);
struct SegmentHoverLook {
    QColor base;
    QColor tint;
    QColor outline;
};
SegmentHoverLook segmentHoverLook(const KitEnvironment& env);
struct SegmentTrackLook {
    QColor base;
    Stops fill;
    Stops outline;
    Shadow shadow;
};
SegmentTrackLook segmentTrackLook(const KitEnvironment& env);
// The indicator's move to a new selection.
Motion segmentSelectionMotion(const KitEnvironment& env);

class GlassSegmentedControl;

// One segment: a fixed-size button whose label shrinks, then truncates, to fit. The segments
// are a radio group to the keyboard and to assistive technology: one stop in the tab chain,
// the arrows move to the neighbour and choose it.
class GlassSegmentButton final : public QAbstractButton {
    Q_OBJECT
public:
    GlassSegmentButton(GlassSegmentedControl* control, QString option, const QString& label);

    [[nodiscard]] const QString& option() const noexcept { return option_; }
    [[nodiscard]] bool isSelected() const;
    [[nodiscard]] bool isHovering() const noexcept { return hovering_; }
    [[nodiscard]] SegmentLook look() const;
    // The press scale as drawn now, partway through its transition.
    [[nodiscard]] qreal shownScale() const { return 1 - (1 - 0.98) * pressFade_.value(); }
    // The label font at the control's one text size, and the text as drawn (elided when even
    // that size is too wide).
    [[nodiscard]] QFont labelFont() const;
    [[nodiscard]] QString shownText() const;
    [[nodiscard]] GlassSegmentedControl* control() const noexcept { return control_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void fadeTo();

    GlassSegmentedControl* control_;
    QString option_;
    bool hovering_ = false;
    // Hover eases over 0.14 s and the press over 0.1 s; both at once with reduce motion.
    Fade hoverFade_;
    Fade pressFade_;
};

// A short list of mutually exclusive options as pill segments on a glass track. The caller
// owns the selection: the control reports every activation of an enabled segment through
// onSelect (the selected one included) and draws whatever selection it is given.
class GlassSegmentedControl final : public QWidget {
    Q_OBJECT
public:
    struct Configuration {
        QStringList options;  // distinct; each identifies its segment
        QString selection;
        SegmentedControlSize size = SegmentedControlSize::compact;
        QString groupLabel;
        std::function<bool(const QString&)> isEnabled;
        std::function<QString(const QString&)> accessibilityLabel;
        std::optional<std::function<QString(const QString&)>> accessibilityHint;
        std::function<QString(const QString&)> accessibilityIdentifier;
        std::function<void(const QString&)> onSelect;
        std::function<QString(const QString&)> label;
        // Segments wider than the size's width where a label needs it, so that every label
        // keeps the caption size; otherwise long labels shrink, then truncate.
        bool widensToFitLabels = false;
    };

    explicit GlassSegmentedControl(Configuration configuration, QWidget* parent = nullptr);

    [[nodiscard]] const QString& selection() const noexcept { return configuration_.selection; }
    void setSelection(const QString& selection);
    [[nodiscard]] SegmentedControlSize segmentSize() const noexcept { return configuration_.size; }
    [[nodiscard]] const std::vector<GlassSegmentButton*>& segments() const noexcept { return segments_; }
    [[nodiscard]] GlassSegmentButton* segment(const QString& option) const;
    [[nodiscard]] const Configuration& configuration() const noexcept { return configuration_; }
    // Where the indicator is drawn now; empty when no segment is selected.
    [[nodiscard]] QRectF indicatorRect() const;
    // Enables each segment by the caller's rule (call again when the rule's answer changes).
    void refreshEnabled();
    // The labels' one pixel size: the caption size, shrunk (down to the size's smallest text
    // scale) as far as the longest label needs, so that neighbours never differ in size and a
    // change of selection (semibold) never changes it.
    [[nodiscard]] int labelPixelSize() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    static constexpr int kSpacing = 4;
    static constexpr int kPadding = 3;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    friend class GlassSegmentButton;
    // Moves the keyboard from `from` to its neighbour the arrow points to and chooses it;
    // false for any other key, an arrow with a modifier among them.
    bool chooseNeighbour(GlassSegmentButton* from, const QKeyEvent& key);
    void refreshTabStop();
    [[nodiscard]] QRectF targetIndicatorRect() const;
    [[nodiscard]] int segmentWidth() const;
    [[nodiscard]] QPainterPath trackShape() const;

    Configuration configuration_;
    std::vector<GlassSegmentButton*> segments_;
    Glide glide_;
};

}  // namespace hushwarden::kit
