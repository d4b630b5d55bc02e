#pragma once

#include <QLineEdit>
#include <QWidget>

#include "app/components/KitColor.h"
#include "app/components/KitLook.h"
#include "app/components/KitMotion.h"

namespace hushwarden::kit {

struct StyledInputLook {
    QColor material;
    Stops border;
    Shadow glow;
};
StyledInputLook styledInputLook(const KitEnvironment& env, bool focused);
StyledInputLook lerp(const StyledInputLook& a, const StyledInputLook& b, double t);

// The kit's single-line text field: a fixed width, 40 high, a symbol and a plain field on a
// rounded translucent plate that glows in the accent while focused. A click anywhere inside the
// rounded plate (the symbol and the margins included) focuses the field; a click outside its
// corners does not. The text and the focus belong to the caller: it reads focused() and
// focusChanged, and may move the focus with setFocused().
class StyledInput final : public QWidget {
    Q_OBJECT
public:
    StyledInput(const QString& prompt, const QString& systemImage, int width, const QString& accessibilityLabel,
                const QString& accessibilityIdentifier, QWidget* parent = nullptr);

    [[nodiscard]] QLineEdit* field() const noexcept { return field_; }
    [[nodiscard]] bool focused() const noexcept { return focused_; }
    void setFocused(bool focused);
    [[nodiscard]] QPainterPath shape() const;
    [[nodiscard]] QRectF symbolRect() const;

    static constexpr int kHeight = 40;
    static constexpr qreal kCornerRadius = 11;
    static constexpr int kMargin = 12;

signals:
    void focusChanged(bool focused);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void setFocusedState(bool focused);
    void restyleField();
    [[nodiscard]] StyledInputLook shownLook() const;

    QString systemImage_;
    QLineEdit* field_;
    QWidget* symbol_;
    bool focused_ = false;
    StyledInputLook from_;
    Animator animator_;
};

}  // namespace hushwarden::kit
