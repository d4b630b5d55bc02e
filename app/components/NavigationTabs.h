#pragma once

#include <QAbstractButton>
#include <QFont>
#include <vector>

#include "app/components/KitColor.h"
#include "app/components/KitLook.h"
#include "app/components/KitMotion.h"

namespace hushwarden::kit {

// The looks of one section tab.
struct NavigationTabLook {
    QFont::Weight weight = QFont::Normal;
    QColor label;
    enum class Background { none, selectedPill, hoverPill } background = Background::none;
    qreal scale = 1;
    qreal opacity = 1;
};
NavigationTabLook navigationTabLook(const KitEnvironment& env, bool selected, bool enabled, bool hovering, bool pressed);

struct SelectedPillLook {
    QColor material;
    Stops fill;
    Stops outline;
    Shadow shadow;
    Shadow accentShadow;
    qreal lift = 1;  // drawn this far above the tab
};
SelectedPillLook selectedPillLook(const KitEnvironment& env);
struct HoverPillLook {
    QColor fill;
    QColor outline;
};
HoverPillLook hoverPillLook(const KitEnvironment& env);
// The pill's layers; its two shadows are drawn by the finishing effect of whoever holds it,
// since they reach outside the widget.
void paintSelectedPill(QPainter& painter, const QRectF& tab, const KitEnvironment& env);
QPainterPath selectedPillShape(const QRectF& tab);

// A fixed 148 x 44 text tab of the top navigation. Inside a NavigationTabBar the bar draws the
// selected pill, so it can glide between tabs; a tab on its own draws its pill itself.
class NavigationTabButton final : public QAbstractButton {
public:
    explicit NavigationTabButton(const QString& title, QWidget* parent = nullptr);

    void setSelected(bool selected);
    [[nodiscard]] bool isSelected() const noexcept { return selected_; }
    [[nodiscard]] bool isHovering() const noexcept { return hovering_; }
    [[nodiscard]] NavigationTabLook look() const;
    // The press scale as drawn now, partway through its transition.
    [[nodiscard]] qreal shownScale() const { return 1 - (1 - 0.985) * pressFade_.value(); }

    QSize sizeHint() const override { return {kWidth, kHeight}; }

    static constexpr int kWidth = 148;
    static constexpr int kHeight = 44;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    [[nodiscard]] bool pillDrawnByBar() const;
    void fadeTo(const Motion& hover, const Motion& press);

    bool selected_ = false;
    bool hovering_ = false;
    // Hover eases in and out over 0.14 s, the press over 0.10 s; at once with reduce motion.
    Fade hoverFade_;
    Fade pressFade_;
};

// The tabs of one navigation bar side by side, sharing one gliding selected pill.
class NavigationTabBar final : public QWidget {
    Q_OBJECT
public:
    explicit NavigationTabBar(QWidget* parent = nullptr);

    NavigationTabButton* addTab(const QString& title, const QString& identifier);
    [[nodiscard]] NavigationTabButton* tab(int index) const { return tabs_.at(static_cast<std::size_t>(index)); }
    [[nodiscard]] int count() const { return static_cast<int>(tabs_.size()); }
    [[nodiscard]] int selectedIndex() const noexcept { return selected_; }
    // Selecting from the bar's own clicks glides; a caller may also move the selection at once.
    void setSelectedIndex(int index, bool animated);
    [[nodiscard]] QRectF pillRect() const { return shownPill(); }

signals:
    void tabActivated(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    [[nodiscard]] QRectF shownPill() const;

    std::vector<NavigationTabButton*> tabs_;
    int selected_ = -1;
    Glide glide_;
};

}  // namespace hushwarden::kit
