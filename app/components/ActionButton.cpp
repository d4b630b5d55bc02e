/*
 * Computes, sizes and draws the kit's push buttons, and sets up its toolbar buttons.
 * ActionButtonStyle::look() turns role, environment and state into colours, shadow, scale and
 * opacity. StyledButton feeds its own state through it at each drawing, so no colour table is kept
 * that a change of scheme could leave stale. One blended look serves two readers: paintEvent()
 * takes the plate and label from it, and the graphics effect takes shadow, opacity and scale.
 * Handlers set the state first and then call restyle().
 */
#include "app/components/ActionButton.h"

#include <QEnterEvent>
#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPointer>
#include <QToolButton>

#include "app/components/KitEnvironment.h"
#include "app/components/KitFocus.h"
#include "app/components/KitShapes.h"
#include "app/components/KitSymbols.h"

namespace hushwarden::kit {

// Weight and opaqueBase cannot be blended, so they come whole from the nearer look, switching to b
// at t = 0.5. The other fields are then overwritten with blended values, and a new field in
// ActionButtonLook needs its own line here or it will jump.
ActionButtonLook lerp(const ActionButtonLook& a, const ActionButtonLook& b, double t) {
    ActionButtonLook l = t < 0.5 ? a : b;
    l.label = lerp(a.label, b.label, t);
    l.base = lerp(a.base, b.base, t);
    l.fill = lerp(a.fill, b.fill, t);
    // An invalid tint means none. It is replaced by the other side's tint at zero alpha, so the
    // tint fades in or out in its own hue instead of passing through the colour of an invalid
    // QColor.
    l.hoverTint = lerp(a.hoverTint.isValid() ? a.hoverTint : at(b.hoverTint, 0),
                       b.hoverTint.isValid() ? b.hoverTint : at(a.hoverTint, 0), t);
    l.border = lerp(a.border, b.border, t);
    l.shadow = lerp(a.shadow, b.shadow, t);
    // From 1.0 to 0.98, t = 0.5 gives 0.99.
    l.scale = a.scale + (b.scale - a.scale) * t;
    l.opacity = a.opacity + (b.opacity - a.opacity) * t;
    return l;
}

QPainterPath ActionButtonStyle::shape(const QRectF& bounds) const {
    return form_ == Form::pill ? capsule(bounds) : continuousRoundedRect(bounds, cornerRadius());
}

// The weight rule is the same as in look(). sizeHint() measures with this font while paintEvent()
// draws with the look's weight, so the two must stay in step or a label outgrows its button.
QFont ActionButtonStyle::font() const {
    const bool strong = role_ == Role::primary || role_ == Role::accented;
    return kitFont(TextStyle::callout, strong ? QFont::DemiBold : QFont::Medium);
}

// Depends on its arguments and the style alone. Role sets the hues, the scheme sets how strong
// they are, and hover and press adjust the result.
ActionButtonLook ActionButtonStyle::look(const KitEnvironment& env, bool enabled, bool hovering, bool pressed) const {
    const bool dark = env.dark();
    const bool hover = hovering && enabled;
    const QColor accent = env.accent;
    const QColor red = SystemColors::red(env);
    const auto byScheme = [dark](double d, double l) { return dark ? d : l; };

    ActionButtonLook look;
    look.weight = (role_ == Role::primary || role_ == Role::accented) ? QFont::DemiBold : QFont::Medium;
    look.label = role_ == Role::destructive ? red : SystemColors::primaryText(env);
    // With an opaque base paintActionButtonPlate() skips the fill, so the fill below may be set in
    // either case.
    look.opaqueBase = env.reduceTransparency;
    look.base = env.reduceTransparency ? SystemColors::controlBackground(env) : materialColor(Material::thin, env);

    switch (role_) {
    case Role::primary:
        look.fill = {at(white(), byScheme(0.14, 0.44)), at(accent, byScheme(0.30, 0.20)), {}};
        break;
    case Role::accented:
        look.fill = {at(white(), byScheme(0.10, 0.40)), at(accent, byScheme(0.21, 0.15)), {}};
        break;
    case Role::secondary:
        look.fill = {at(white(), byScheme(0.07, 0.34)), at(mix(accent, black(), 0.48), byScheme(0.12, 0.09)), {}};
        break;
    case Role::destructive:
        look.fill = {at(white(), byScheme(0.07, 0.34)), at(red, byScheme(0.17, 0.10)), {}};
        break;
    }

    // Without hover the tint stays invalid, which lerp() and the plate painting both read as no
    // tint.
    if (hover) {
        look.hoverTint = role_ == Role::destructive ? at(red, byScheme(0.09, 0.055)) : at(accent, byScheme(0.085, 0.055));
    }

    const QColor accentLight = mix(accent, white(), 0.18);
    QColor borderEnd;
    switch (role_) {
    case Role::primary: borderEnd = at(accentLight, hover ? 0.82 : 0.72); break;
    case Role::accented: borderEnd = at(accentLight, hover ? 0.64 : 0.52); break;
    case Role::secondary: borderEnd = at(accentLight, hover ? 0.48 : 0.34); break;
    case Role::destructive: borderEnd = at(red, hover ? byScheme(0.68, 0.48) : byScheme(0.55, 0.36)); break;
    }
    // The first stop is the same white for every role. Role and hover show in the second one
    // alone.
    look.border = {at(white(), byScheme(0.30, 0.72)), borderEnd, {}};

    // Shared by the three roles tinted with the accent. Destructive keeps a red shadow under the
    // pointer too.
    const QColor hoverShadow = at(mix(accent, black(), 0.20), byScheme(0.28, 0.14));
    switch (role_) {
    case Role::primary:
        look.shadow.color = hover ? hoverShadow : at(mix(accent, black(), 0.28), byScheme(0.30, 0.15));
        break;
    case Role::accented: look.shadow.color = hover ? hoverShadow : at(accent, byScheme(0.20, 0.10)); break;
    case Role::secondary: look.shadow.color = hover ? hoverShadow : at(black(), byScheme(0.20, 0.08)); break;
    case Role::destructive: look.shadow.color = at(red, hover ? byScheme(0.24, 0.13) : byScheme(0.20, 0.10)); break;
    }
    // Pressed is tested before hover because a button pressed with the mouse is usually hovered as
    // well, and the small shadow has to win. The largest shadow here, radius 8 and offset 4, is
    // the one the StyledButton constructor passes to shadowReach(). A larger one needs that call
    // changed too.
    if (pressed) {
        look.shadow.radius = 2;
        look.shadow.offset = {0, 1};
    } else if (hover) {
        look.shadow.radius = 8;
        look.shadow.offset = {0, 4};
    } else if (role_ == Role::primary) {
        look.shadow.radius = 7;
        look.shadow.offset = {0, 4};
    } else {
        look.shadow.radius = 4;
        look.shadow.offset = {0, 2};
    }

    // Reduced motion drops the shrink, but a press still shows in the smaller shadow.
    look.scale = (pressed && !env.reduceMotion) ? 0.98 : 1.0;
    look.opacity = enabled ? 1.0 : kDisabledOpacity;
    return look;
}

Motion ActionButtonStyle::hoverMotion(const KitEnvironment& env) {
    return env.reduceMotion ? Motion::immediate() : Motion::easeOut(0.14);
}

Motion ActionButtonStyle::pressMotion(const KitEnvironment& env) {
    return env.reduceMotion ? Motion::immediate() : Motion::easeOut(0.12);
}

StyledButton::StyledButton(ActionButtonStyle::Role role, bool compact, ActionButtonStyle::Form form,
                           const QString& label, QWidget* parent)
    : QAbstractButton(parent), style_(role, compact, form), animator_([this](double) { update(); }, this) {
    setText(label);
    setFont(style_.font());
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Tab reaches the button, but a click does not take the keyboard from the widget that has it.
    setFocusPolicy(Qt::TabFocus);
    pressOnReturn(this);
    updatePointingHandCursor(this);
    from_ = targetLook();
    // The button owns the effect, so the captured this stays valid for it. The shape is built from
    // rect() at each call and so follows a resize.
    auto* effect = new FinishEffect(
        [this] {
            const ActionButtonLook look = shownLook();
            return Finish{style_.shape(QRectF(rect())), {look.shadow}, look.opacity, look.scale, false};
        },
        shadowReach({{}, 8, {0, 4}}), this);
    setGraphicsEffect(effect);
    // Qt emits both signals after isDown() has changed, so targetLook() already sees the new
    // state. They also come when a held pointer leaves the shape and returns to it, as hitButton()
    // decides that.
    connect(this, &QAbstractButton::pressed, this, [this] { restyle(ActionButtonStyle::pressMotion(kitEnvironment(this))); });
    connect(this, &QAbstractButton::released, this, [this] { restyle(ActionButtonStyle::pressMotion(kitEnvironment(this))); });
}

ActionButtonLook StyledButton::targetLook() const {
    return style_.look(kitEnvironment(this), isEnabled(), hovering_, isDown());
}

ActionButtonLook StyledButton::shownLook() const {
    const ActionButtonLook target = targetLook();
    // Outside a running animation the target is computed afresh, which is how a new environment
    // shows at the next drawing.
    return animator_.running() ? lerp(from_, target, animator_.value()) : target;
}

void StyledButton::restyle(const Motion& motion) {
    from_ = shownLook();
    if (isVisible()) {
        animator_.start(motion);
    } else {
        // Nobody sees a hidden button, so it goes straight to its end state.
        animator_.finish();
    }
    update();
}

namespace {

// The room between the busy indicator and the label.
constexpr int kBusySpacing = 6;

}  // namespace

void StyledButton::setSymbol(std::string symbol) {
    symbol_ = std::move(symbol);
    updateGeometry();
    update();
}

// The indicator takes precedence over the symbol. The symbol's square is as high as a line of the
// font, and paintEvent() gets its side back by taking kBusySpacing off again. A small indicator of
// 16 pixels gives 16 + 6 = 22.
int StyledButton::leadingWidth() const {
    if (isBusy()) return busy_->width() + kBusySpacing;
    if (!symbol_.empty()) return fontMetrics().height() + kBusySpacing;
    return 0;
}

void StyledButton::setBusy(bool busy) {
    // Also keeps setBusy(false) from creating an indicator on a button that was never busy.
    // isBusy() asks isHidden(), not isVisible(), so it answers correctly before the window is
    // shown.
    if (busy == isBusy()) return;
    if (busy_ == nullptr) busy_ = new BusyIndicator(BusyIndicator::Size::small, this);
    busy_->setVisible(busy);
    updateGeometry();
    update();
}

// A compact button with a label 40 pixels wide and nothing before it is 40 + 2 * 11 = 62 wide and
// at least 28 high. Fractions round up so the label is not cut.
QSize StyledButton::sizeHint() const {
    const QFontMetricsF metrics(font());
    const qreal width = metrics.horizontalAdvance(text()) + leadingWidth() + 2 * style_.horizontalPadding();
    const qreal height = std::max(style_.minimumHeight(), metrics.height());
    return {qCeil(width), qCeil(height)};
}

QSize StyledButton::minimumSizeHint() const { return sizeHint(); }

// QPoint names a pixel by its corner, so half a pixel is added to test its centre against the
// shape.
bool StyledButton::hitButton(const QPoint& pos) const { return style_.shape(QRectF(rect())).contains(QPointF(pos) + QPointF(0.5, 0.5)); }

void StyledButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    hovering_ = isEnabled();
    restyle(ActionButtonStyle::hoverMotion(kitEnvironment(this)));
}

void StyledButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    hovering_ = false;
    restyle(ActionButtonStyle::hoverMotion(kitEnvironment(this)));
}

void StyledButton::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        // A button disabled under the pointer drops its hover look at once.
        if (!isEnabled()) hovering_ = false;
        updatePointingHandCursor(this);
        // Ends a running blend, so enabling and disabling show at once.
        animator_.finish();
        update();
    }
}

// Paints from the bottom up, with the outline last so that no layer covers it.
void paintActionButtonPlate(QPainter& painter, const ActionButtonStyle& style, const ActionButtonLook& look,
                            const QRectF& bounds) {
    const QPainterPath shape = style.shape(bounds);
    painter.fillPath(shape, look.base);
    if (!look.opaqueBase) painter.fillPath(shape, look.fill.gradient(bounds));
    if (look.hoverTint.isValid() && look.hoverTint.alpha() > 0) painter.fillPath(shape, look.hoverTint);
    strokeOutline(painter, shape, look.border.gradient(bounds));
}

StyledButton* makeButton(const QString& title, ButtonRole role, bool compact, QWidget* parent,
                         const QString& identifier) {
    auto* button = new StyledButton(role, compact, ActionButtonStyle::Form::roundedRectangle, title, parent);
    if (!identifier.isEmpty()) button->setObjectName(identifier);
    return button;
}

// Draws neither shadow nor opacity nor scale, as these come from the graphics effect.
void StyledButton::paintEvent(QPaintEvent*) {
    const ActionButtonLook look = shownLook();
    const QRectF bounds(rect());
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintActionButtonPlate(p, style_, look, bounds);
    QFont f = font();
    f.setWeight(look.weight);
    p.setFont(f);
    p.setPen(look.label);
    if (const int leading = leadingWidth(); leading > 0) {
        // The symbol or indicator and the label stand together in the middle, the label last.
        const qreal textWidth = QFontMetricsF(f).horizontalAdvance(text());
        // In a button 120 wide, a leading part of 22 and a label of 50 leave 48, so left is 24 and
        // the label starts at 46.
        const qreal left = (bounds.width() - (leading + textWidth)) / 2;
        if (isBusy()) {
            const QPoint corner(qRound(left), (height() - busy_->height()) / 2);
            // Moves only when the place differs, since moving a child asks for another drawing.
            if (busy_->pos() != corner) busy_->move(corner);
            busy_->setColor(look.label);
        } else {
            const qreal side = leading - kBusySpacing;
            paintSymbol(p, symbol_, QRectF(left, (bounds.height() - side) / 2, side, side).adjusted(1, 1, -1, -1),
                        look.label);
        }
        p.drawText(bounds.adjusted(left + leading, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   text());
    } else {
        p.drawText(bounds, Qt::AlignCenter | Qt::TextSingleLine, text());
    }
    if (showsKeyboardFocus(this)) {
        const qreal radius =
            style_.form() == ActionButtonStyle::Form::pill ? bounds.height() / 2 : style_.cornerRadius();
        paintFocusRing(p, bounds, radius, kitEnvironment(this).accent);
    }
}

QToolButton* makeToolButton(const std::string& symbol, const QString& name, QWidget* parent, const QString& label) {
    auto* button = new QToolButton(parent);
    // The icon can be copied and outlive the button. The guard then turns null, where a plain
    // pointer would dangle.
    QPointer<QToolButton> guard(button);
    // Drawn at every paint in the button's own environment, so it follows a change of scheme.
    button->setIcon(symbolIcon(symbol, [guard](QIcon::Mode mode) {
        const KitEnvironment env = kitEnvironment(guard);
        const QColor color = SystemColors::secondaryText(env);
        if (mode == QIcon::Disabled) return at(color, color.alphaF() * kDisabledOpacity);
        if (mode == QIcon::Active || mode == QIcon::Selected) return SystemColors::primaryText(env);
        return color;
    }));
    button->setIconSize(QSize(16, 16));
    button->setAutoRaise(true);
    button->setToolButtonStyle(label.isEmpty() ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
    // The text is set even when only the icon shows, so the button still has one if its style is
    // changed to show text.
    button->setText(label.isEmpty() ? name : label);
    button->setAccessibleName(name);
    button->setToolTip(name);
    button->setCursor(Qt::PointingHandCursor);
    pressOnReturn(button);
    return button;
}

}  // namespace hushwarden::kit
