/*
 * Draws a row of fixed-size tabs whose selection is a raised pill that glides from tab to tab.
 * Free functions turn state and environment into colours, weights and scales, and the tabs and the
 * bar paint from those values. A click selects the tab through the bar, which passes the flag on
 * to its tabs, aims the glide and then emits its signal. Inside a bar the pill is painted by the
 * bar, beneath its child tabs, while a tab with another parent paints its own. Animated values
 * only request repaints, and the paint and effect callbacks read them when they run.
 */
#include "app/components/NavigationTabs.h"

#include <QBoxLayout>
#include <QEnterEvent>
#include <QPainter>

#include "app/components/KitFocus.h"
#include "app/components/KitShapes.h"

namespace hushwarden::kit {

// Gives the settled look for one combination of states, without any fade. Selection wins over
// hover, so a selected tab under the pointer keeps the selected pill and the DemiBold weight. With
// reduced motion a press leaves the scale at 1.
NavigationTabLook navigationTabLook(const KitEnvironment& env, bool selected, bool enabled, bool hovering, bool pressed) {
    NavigationTabLook look;
    // The label keeps its hover look until the pointer leaves, even when the tab is disabled
    // under it; the hover pill needs the tab enabled as well.
    look.weight = selected ? QFont::DemiBold : (hovering ? QFont::Medium : QFont::Normal);
    look.label = (selected || hovering) ? SystemColors::primaryText(env) : SystemColors::secondaryText(env);
    if (selected) {
        look.background = NavigationTabLook::Background::selectedPill;
    } else if (hovering && enabled) {
        look.background = NavigationTabLook::Background::hoverPill;
    }
    look.scale = (pressed && !env.reduceMotion) ? 0.985 : 1.0;
    look.opacity = enabled ? 1.0 : kDisabledOpacity;
    return look;
}

SelectedPillLook selectedPillLook(const KitEnvironment& env) {
    SelectedPillLook look;
    look.material = materialColor(Material::thin, env);
    look.fill = {at(white(), 0.16), at(env.accent, 0.16), {}};
    look.outline = {at(white(), 0.38), at(mix(env.accent, white(), 0.18), 0.80), {}};
    // The larger size and the larger drop across these two shadows, 8 and 4, are what both
    // FinishEffect reaches below are computed from. Raising either value here means raising it
    // there too.
    look.shadow = {at(black(), env.dark() ? 0.28 : 0.12), 7, {0, 4}};
    look.accentShadow = {at(env.accent, 0.22), 8, {0, 2}};
    return look;
}

HoverPillLook hoverPillLook(const KitEnvironment& env) {
    return env.dark() ? HoverPillLook{at(white(), 0.065), at(white(), 0.12)}
                      : HoverPillLook{at(black(), 0.045), at(white(), 0.28)};
}

// The outline that casts the shadows, raised by one point like the pill. An empty rectangle gives
// an empty path, so nothing is cast when there is no pill.
QPainterPath selectedPillShape(const QRectF& tab) { return tab.isEmpty() ? QPainterPath() : capsule(tab.translated(0, -1)); }

// Expects the tab's own rectangle, not one already raised, because the lift is applied here. The
// material goes down first so that the translucent gradient tints it, and the outline is stroked
// last to stay on top.
void paintSelectedPill(QPainter& painter, const QRectF& tab, const KitEnvironment& env) {
    const SelectedPillLook look = selectedPillLook(env);
    const QRectF bounds = tab.translated(0, -look.lift);
    const QPainterPath pill = capsule(bounds);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(pill, look.material);
    painter.fillPath(pill, look.fill.gradient(bounds));
    strokeOutline(painter, pill, look.outline.gradient(bounds));
    painter.restore();
}

NavigationTabButton::NavigationTabButton(const QString& title, QWidget* parent)
    : QAbstractButton(parent), hoverFade_([this] { update(); }, this), pressFade_([this] { update(); }, this) {
    setText(title);
    setFixedSize(kWidth, kHeight);
    setAttribute(Qt::WA_Hover);
    // The tab takes focus from the keyboard but not from a click.
    setFocusPolicy(Qt::TabFocus);
    updatePointingHandCursor(this);
    setGraphicsEffect(new FinishEffect(
        [this] {
            NavigationTabLook l = look();
            // Replaces the look's two-step scale with the eased one. With the press fade at 0.5
            // this is 1 - 0.015 * 0.5 = 0.9925.
            l.scale = 1 - (1 - 0.985) * pressFade_.value();
            // Without a pill of its own the tab casts no shadow, hence the empty path, but its
            // label must still dim and shrink, so opacity and scale are passed on.
            if (l.background != NavigationTabLook::Background::selectedPill || pillDrawnByBar()) {
                return Finish{QPainterPath(), {}, l.opacity, l.scale, false};
            }
            const SelectedPillLook pill = selectedPillLook(kitEnvironment(this));
            return Finish{selectedPillShape(QRectF(rect())), {pill.shadow, pill.accentShadow}, l.opacity, l.scale, false};
        },
        shadowReach({{}, 8, {0, 4}}), this));
    const auto pressChanged = [this] {
        const KitEnvironment env = kitEnvironment(this);
        // With reduced motion the target stays 0 even while the button is down, so the tab never
        // shrinks.
        pressFade_.setTarget(isDown() && !env.reduceMotion ? 1 : 0, Motion::easeOut(0.10), isVisible() && !env.reduceMotion);
        // The bar paints the selected pill at the tab's pressed scale, so it has to repaint along
        // with the tab.
        if (parentWidget() != nullptr) parentWidget()->update();
    };
    connect(this, &QAbstractButton::pressed, this, pressChanged);
    connect(this, &QAbstractButton::released, this, pressChanged);
}

void NavigationTabButton::fadeTo(const Motion& hover, const Motion& press) {
    const KitEnvironment env = kitEnvironment(this);
    // A hidden tab jumps straight to its target values instead of running a fade nobody sees.
    const bool animate = isVisible() && !env.reduceMotion;
    hoverFade_.setTarget(hovering_ ? 1 : 0, hover, animate);
    pressFade_.setTarget(isDown() && !env.reduceMotion ? 1 : 0, press, animate);
}

NavigationTabLook NavigationTabButton::look() const {
    return navigationTabLook(kitEnvironment(this), selected_, isEnabled(), hovering_, isDown());
}

// Decides who paints the selected pill. The effect and paintEvent both ask this, so pill and
// shadow come from the same widget and neither is drawn twice.
bool NavigationTabButton::pillDrawnByBar() const { return qobject_cast<NavigationTabBar*>(parentWidget()) != nullptr; }

void NavigationTabButton::setSelected(bool selected) {
    if (selected_ == selected) return;
    selected_ = selected;
    update();
}

void NavigationTabButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    // A pointer that enters a disabled tab does not start the hover look.
    hovering_ = isEnabled();
    fadeTo(Motion::easeOut(0.14), Motion::easeOut(0.10));
    update();
}

void NavigationTabButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    hovering_ = false;
    fadeTo(Motion::easeOut(0.14), Motion::easeOut(0.10));
    update();
}

void NavigationTabButton::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        updatePointingHandCursor(this);
        // The bar dims the pill and its shadows by the selected tab's enabled state, so it must
        // repaint too.
        if (parentWidget() != nullptr) parentWidget()->update();
        update();
    }
}

void NavigationTabButton::paintEvent(QPaintEvent*) {
    const KitEnvironment env = kitEnvironment(this);
    const NavigationTabLook l = look();
    const QRectF bounds(rect());
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (l.background == NavigationTabLook::Background::selectedPill && !pillDrawnByBar()) {
        paintSelectedPill(p, bounds, env);
    } else if (!selected_ && isEnabled() && hoverFade_.value() > 0) {
        // The branch tests the fade's value rather than the look's background, so the pill keeps
        // fading out after the pointer has left. Halfway through, the dark fill's alpha is 0.065 *
        // 0.5 = 0.0325.
        const HoverPillLook hover = hoverPillLook(env);
        const QPainterPath pill = capsule(bounds);
        const double level = hoverFade_.value();
        p.fillPath(pill, at(hover.fill, hover.fill.alphaF() * level));
        strokeOutline(p, pill, at(hover.outline, hover.outline.alphaF() * level));
    }
    QFont f = kitFont(TextStyle::body, l.weight);
    p.setFont(f);
    // The colour follows the hover fade, whereas the font weight above switches at once.
    p.setPen(selected_ ? l.label
                       : lerp(SystemColors::secondaryText(env), SystemColors::primaryText(env), hoverFade_.value()));
    // A title that is too long is elided, which leaves at least 8 points free on either side.
    p.drawText(bounds, Qt::AlignCenter | Qt::TextSingleLine,
               QFontMetrics(f).elidedText(text(), Qt::ElideRight, kWidth - 16));
    if (showsKeyboardFocus(this)) paintFocusRing(p, bounds, bounds.height() / 2, env.accent);
}

NavigationTabBar::NavigationTabBar(QWidget* parent) : QWidget(parent), glide_([this] { update(); }, this) {
    auto* row = new QHBoxLayout(this);
    // One point of room above the tabs for the pill, which sits a point higher than its tab.
    row->setContentsMargins(0, 1, 0, 0);
    row->setSpacing(4);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The pill is drawn 1 point above its tab and its shadows reach below: draw them outside
    // the bar's rectangle rather than growing the bar.
    setGraphicsEffect(new FinishEffect(
        [this] {
            const QRectF pill = shownPill();
            if (pill.isEmpty()) return Finish{};
            const SelectedPillLook look = selectedPillLook(kitEnvironment(this));
            const bool enabled = tab(selected_)->isEnabled();
            Finish finish{selectedPillShape(pill), {look.shadow, look.accentShadow}, 1, 1, false};
            if (!enabled) {
                // The finish itself stays at full opacity because paintEvent already dims the
                // pill, so only the shadows are scaled down here.
                for (Shadow& shadow : finish.shadows) shadow.color = at(shadow.color, shadow.color.alphaF() * kDisabledOpacity);
            }
            return finish;
        },
        shadowReach({{}, 8, {0, 4}}) + 1, this));
}

NavigationTabButton* NavigationTabBar::addTab(const QString& title, const QString& identifier) {
    auto* tab = new NavigationTabButton(title, this);
    tab->setObjectName(identifier);
    tab->setAccessibleName(title);
    // Taken before the tab is appended, so the first tab gets 0. The click handler keeps this
    // number, which relies on tabs staying in the order they were added.
    const int index = count();
    tabs_.push_back(tab);
    layout()->addWidget(tab);
    connect(tab, &QAbstractButton::clicked, this, [this, index] {
        // The selection is updated before the signal, so a receiver already sees the new tab
        // selected. Calling setSelectedIndex directly emits nothing.
        setSelectedIndex(index, true);
        emit tabActivated(index);
    });
    return tab;
}

void NavigationTabBar::setSelectedIndex(int index, bool animated) {
    // An index out of range clears the selection: 3 with three tabs becomes -1, every tab is
    // deselected and the pill disappears at once.
    selected_ = (index >= 0 && index < count()) ? index : -1;
    for (int i = 0; i < count(); ++i) tab(i)->setSelected(i == selected_);
    const QRectF target = selected_ >= 0 ? QRectF(tab(selected_)->geometry()) : QRectF();
    const KitEnvironment env = kitEnvironment(this);
    // The glide follows the window's selection animation; the tabs' own hover and press
    // transitions are separate.
    glide_.moveTo(target, selectionMotion(env.reduceMotion), animated && isVisible());
    update();
}

void NavigationTabBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A resize can move the tabs, so the pill jumps to its tab's new place and does not finish a
    // glide toward the old one.
    if (selected_ >= 0) glide_.moveTo(QRectF(tab(selected_)->geometry()), Motion::immediate(), false);
}

// The effect and paintEvent both take the pill's place from here, which keeps shadow and pill
// together during a glide. An empty result also means tab(selected_) must not be used, so both
// callers return before reaching it.
QRectF NavigationTabBar::shownPill() const {
    if (selected_ < 0) return {};
    return glide_.running() ? glide_.current() : QRectF(tab(selected_)->geometry());
}

void NavigationTabBar::paintEvent(QPaintEvent*) {
    const QRectF pill = shownPill();
    if (pill.isEmpty()) return;
    QPainter p(this);
    if (!tab(selected_)->isEnabled()) p.setOpacity(kDisabledOpacity);
    // The pressed tab shrinks with its pill.
    const qreal scale = tab(selected_)->shownScale();
    if (scale != 1) {
        // Scales about the pill's centre, not the bar's origin. With the centre at x = 50 and a
        // scale of 0.985, a left edge at 0 lands at 50 - 50 * 0.985 = 0.75.
        p.translate(pill.center());
        p.scale(scale, scale);
        p.translate(-pill.center());
    }
    paintSelectedPill(p, pill, kitEnvironment(this));
}

}  // namespace hushwarden::kit
