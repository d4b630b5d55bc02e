#pragma once

#include <QColor>
#include <QVariantAnimation>
#include <QWidget>

namespace hushwarden::kit {

// The kit's indeterminate progress indicator: an arc that turns while work runs. It turns only
// while shown, and with reduced motion it stands still as an hourglass. Screen readers hear a
// busy progress bar named "In progress" unless the owner names it.
class BusyIndicator final : public QWidget {
    Q_OBJECT
public:
    // small sits before a line of text (16 pixels); regular stands alone on a page (32).
    enum class Size { small, regular };
    explicit BusyIndicator(Size size = Size::small, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    // The colour of the arc or the hourglass; the secondary text colour of the scheme when
    // none is given.
    void setColor(const QColor& color);
    [[nodiscard]] bool isTurning() const { return turn_.state() == QAbstractAnimation::Running; }
    [[nodiscard]] static int side(Size size) { return size == Size::small ? 16 : 32; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Turns exactly while visible and motion is not reduced.
    void follow();

    Size size_;
    QColor color_;
    QVariantAnimation turn_;
};

}  // namespace hushwarden::kit
